/* Folder plugins/: this header, the whole binary interface, and the library lists that load
 * plug-ins. This header includes only C standard headers, so that a plug-in written in C builds
 * with it alone; the lists include parser/ and nothing of pages/, http/ or server/.
 *
 * The binary interface between the server and its plug-in libraries: the plain C exports that a
 * data library (folder "lib-db") or a tag library (folder "lib-tag") provides, and who owns each
 * buffer that crosses. This header is the whole interface; a library includes it and exports the
 * functions below with C linkage and default visibility.
 *
 * Texts are 8-bit and end with a NUL byte: code page 1251 for letters outside ASCII, or UTF-8
 * when the site's charset is UTF-8 (see setCharset). The server never passes a null pointer.
 *
 * Ownership of returned texts:
 *  - getName, getDesc: constant text held by the library, valid while it is loaded. The server
 *    copies it at once.
 *  - getHtmlRows, getRowData, getTableInfo: a buffer that belongs to the library and to the
 *    calling thread. It stays valid until the same thread calls the same library's getHtmlRows,
 *    getRowData or getTableInfo again (or ends). The caller copies the text at once and never
 *    frees or writes it. Calls on different threads never share a buffer.
 *  - parseTag: *TextRef on entry is a buffer the caller allocated with malloc; parseTag frees it
 *    with free, stores in *TextRef a new buffer allocated with malloc holding the rewritten text,
 *    and the caller owns (and later frees) that one. Server and libraries share the C allocator.
 * Every other argument is read during the call only. */
#ifndef TESSERA_PLUGIN_H
#define TESSERA_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TESSERA_EXPORT __attribute__((visibility("default")))
#else
#define TESSERA_EXPORT
#endif

/* Both kinds. Called once when the library is loaded; returns the name pages use to reach it
 * (compared ignoring case) and a one-line description. A file without getName is no library. */
typedef const char* (*TGetNameFunc)(void);
typedef const char* (*TGetDescFunc)(void);

/* Data library. Called for each SQL tag naming the library: logs on to Database with User and
 * Password, runs the ";"-separated statements of Sql and returns the rows as HTML, RowTemplate
 * filled once per row, within the page window (PageSize 0: all rows; otherwise rows
 * Page*PageSize+1 .. (Page+1)*PageSize, counted from 1 in 16-bit arithmetic). Database errors
 * come back as HTML inside the reply. */
typedef const char* (*TGetHtmlRowsFunc)(const char* Database, const char* User,
                                         const char* Password, const char* Sql,
                                         const char* RowTemplate, uint16_t Page,
                                         uint16_t PageSize);

/* Data library. Called to read record values: the same arguments; returns per row RowTemplate
 * followed by one item per field: name, one space, value, the byte 1. */
typedef const char* (*TGetRowDataFunc)(const char* Database, const char* User,
                                        const char* Password, const char* Sql,
                                        const char* RowTemplate, uint16_t Page,
                                        uint16_t PageSize);

/* Data library. Returns 1 when a session with this logon can be opened, 0 otherwise. */
typedef uint8_t (*TCheckUserFunc)(const char* Database, const char* User, const char* Password);

/* Data library, optional. Called by the server core when the server begins to stop, with On 1,
 * on the stopping thread while request threads may be inside getHtmlRows, getRowData or
 * checkUser: every such call in progress ends soon, its database work interrupted, and calls
 * made afterwards end at once, each reply carrying the interruption as a database error. Called
 * with On 0 when the server starts listening again: calls run as usual. A library without this
 * export is never interrupted; stopping then waits for its calls. */
typedef void (*TInterruptCallsFunc)(uint8_t On);

/* Data library, optional. Called by the server core when the server starts listening and when
 * its settings change, with the site's charset: "windows-1251" (the default) or "utf-8". Texts
 * of the calls that follow (arguments, rows, the library's own messages) are in it; a database
 * session is asked to speak it. A library without this export is given and returns its texts
 * unchanged, whatever the charset. */
typedef void (*TSetCharsetFunc)(const char* Charset);

/* Data library, optional. Called by the server core whenever its metrics are read, from any
 * thread and while other calls run: stores in *Calls how many getHtmlRows, getRowData and
 * checkUser calls the library has answered since it was loaded, and in *Errors how many of them
 * met a database error (a reply carrying an error, a refused checkUser). Both only grow. A
 * library without this export is left out of the metrics. */
typedef void (*TGetCallCountsFunc)(uint64_t* Calls, uint64_t* Errors);

/* Data library, optional. Called on the thread that has just called getHtmlRows, before that
 * thread calls the library again: what that call did. Stores in *RowsChanged how many rows its
 * statements inserted, updated or deleted altogether, or -1 when the library cannot tell (a
 * statement met a database error, or the database does not report it). Returns the message of
 * the last database error the call met, as the database gave it (no HTML around it), or empty
 * text when it met none: a buffer of the library and the thread, valid until the thread's next
 * call into the library; the caller copies it at once. A library without this export leaves the
 * server knowing only the reply. */
typedef const char* (*TGetLastOutcomeFunc)(int64_t* RowsChanged);
/* Data library, optional: a table's columns and keys, for tools that write a site's first pages
 * from a table (the program's "scaffold" command), never called while pages are served.
 * Logs on as getHtmlRows does and reads Table from the database's catalogue. Table is matched
 * as written first, then folded as the database folds a name written without quotes (lower case
 * on PostgreSQL, capitals on Oracle, any case on SQLite). Returns text lines, each ended by a line
 * feed, their fields separated by one tab:
 *   backend  NAME                  "sqlite", "postgresql" or "oracle": the dialect of the table
 *   table    NAME                  the table's name as the database stores it
 *   column   NAME KIND DBTYPE LENGTH NOTNULL KEY GENERATED
 *                                  one a column, in column order: KIND is a field type letter of
 *                                  the description files (N number, S string, T text, D date,
 *                                  BLOB; a date with a time of day is S); DBTYPE the database's
 *                                  own type; LENGTH the declared maximum characters of an S
 *                                  column (0: none); NOTNULL 1 for a column that must have a
 *                                  value; KEY its place in the primary key from 1 (0: not in
 *                                  it); GENERATED 1 when the database gives the value (a row
 *                                  id, a serial or identity column)
 *   foreign  COLUMN TABLE REFCOLUMN LABEL
 *                                  a foreign key of one column: the referenced table and column,
 *                                  and LABEL the referenced table's column that names a row (its
 *                                  first text column outside its key, else REFCOLUMN)
 * Other line kinds may follow; a reader passes over kinds it does not know. A name holding a
 * tab or a line break cannot be written: such a table gives an error. When the logon, a
 * catalogue query or the name fails, the whole reply is one line: "error", a tab and the
 * message. Ownership as for getHtmlRows: the library's buffer for the calling thread, valid
 * until the same thread's next getHtmlRows, getRowData or getTableInfo call of this library. */
typedef const char* (*TGetTableInfoFunc)(const char* Database, const char* User, const char* Password,
                                          const char* Table);

/* Tag library. Expands the element whose "<" stands at position From (counted from 1) of the
 * text *TextRef; FirstParams and SecondParams are "name=value" lines (CR, LF or CR LF), the
 * names of the first substituted before those of the second. Replaces *TextRef as described
 * above; always returns 1. */
typedef uint8_t (*TParseTagFunc)(char** TextRef, int32_t From, const char* FirstParams,
                                 const char* SecondParams);

/* The exports, for libraries to define. */
TESSERA_EXPORT const char* getName(void);
TESSERA_EXPORT const char* getDesc(void);
TESSERA_EXPORT const char* getHtmlRows(const char* Database, const char* User,
                                       const char* Password, const char* Sql,
                                       const char* RowTemplate, uint16_t Page, uint16_t PageSize);
TESSERA_EXPORT const char* getRowData(const char* Database, const char* User,
                                      const char* Password, const char* Sql,
                                      const char* RowTemplate, uint16_t Page, uint16_t PageSize);
TESSERA_EXPORT uint8_t checkUser(const char* Database, const char* User, const char* Password);
TESSERA_EXPORT void interruptCalls(uint8_t On);
TESSERA_EXPORT void setCharset(const char* Charset);
TESSERA_EXPORT void getCallCounts(uint64_t* Calls, uint64_t* Errors);
TESSERA_EXPORT const char* getLastOutcome(int64_t* RowsChanged);
TESSERA_EXPORT const char* getTableInfo(const char* Database, const char* User, const char* Password,
                                        const char* Table);
TESSERA_EXPORT uint8_t parseTag(char** TextRef, int32_t From, const char* FirstParams,
                                const char* SecondParams);

/* The byte that ends each item of a getRowData reply. */
#define TESSERA_ROW_DATA_SEPARATOR '\001'

#ifdef __cplusplus
}
#endif

#endif /* TESSERA_PLUGIN_H */
