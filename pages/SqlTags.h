// SQL2 and SQL: insert the rows a data library produces from SQL text. Also the substitution
// rules that keep request values from changing what SQL does, which every pass that writes
// parameter values into page text goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages/LibraryReply.h"
#include "pages/PageTypes.h"

namespace tessera {

// ---- Request values -------------------------------------------------------------------------
//
// Every parameter entry carries its origin (TOrigin): the request's parameters and the logon
// list are the client's, what a page writes with its own constants is the page's, and an entry
// whose text a request value went into is the client's again. Request values are written into
// the whole page before any tag runs, so:
//  - page text passes leave the "@name" tokens of request-supplied entries in place inside SQL
//    elements (attributes and body), DBFORM tags (whose "condition" is SQL) and SETVAR and
//    INCLUDE tags; their handlers substitute them: SQL with SubstituteSql, which sees whether
//    each lands inside a quoted literal, and parameter lists with ParseTrackedParams, which
//    keeps the origin;
//  - everywhere else an outside value (request-supplied, or the server's entries about the
//    client) is written for the place of the page where it lands (parser/HtmlContext.h), a
//    request's value from what the client sent (DecodeQuotes first); so it never forms a tag, of
//    the page language or of HTML, and never adds an attribute or script. Page values go in as
//    written;
//  - "@!" + name is the raw form of a token: a page value goes in as written there too, an
//    outside value as if the token were "@" + name (escaped).

// Called for every substitution into page text (ExpandPage, SETVAR, rows from a data library):
// SubstituteParams(GlobalParams, PageParams, Text) with the rules above. An outside value goes
// in as a mark that holds it as it is now (TPageRequest::OutsideValues): with Keep (the passes
// before and while the page's tags run, and included pages) the marks stay but in MENU and
// DBACTION tags, whose handlers read their attributes as they stand; with Write (the requested
// page's last pass) every mark is written for its place. So each value is written where the
// browser will see it, once the page's tags have run, and no tag is ever made of one.
enum class TOutsideValues { Write, Keep };
std::string SubstitutePage(const TPageContext& Ctx, std::string_view Text,
                           TOutsideValues How = TOutsideValues::Write);

// Text with its marks of outside values replaced by the values as the lists held them (IF's
// flag, which compares them).
std::string ResolveOutsideMarks(const TPageContext& Ctx, std::string_view Text);

// Whether a substitution of Text would write an outside value into it.
bool HoldsOutsideTokens(const TPageContext& Ctx, std::string_view Text);

// Called by the SQL tag for its SQL text: SubstituteParams, except that a request-supplied value
// is written by where it lands, as TSqlLexer reads the text: outside every literal only as a plain
// number or else as a quoted string literal; inside a literal or a quoted name escaped for it
// (AppendQuotedValue: quotes doubled, in an E'...' string backslashes too); inside a comment not
// at all. A dollar-quoted string has no escape, so a value that would end it there (or holds a
// NUL byte) cannot be written: it is left out and the result is false; the SQL tag then sends
// nothing and inserts nothing, as a statement without its value must not run.
bool SubstituteSql(const TPageContext& Ctx, std::string_view Sql, std::string& Out);

// Called by DBFORM for its condition: the text above, values that cannot be written left out
// (as if they were empty).
std::string SubstituteSql(const TPageContext& Ctx, std::string_view Sql);

// Called by SETVAR, INCLUDE, DBFORM and the SQL tags for a "params"/"globalparams" attribute:
// ParseParamList(Text, List, Clear, ";") over the text with its request tokens substituted, where
// a request value is one piece (its ";", "=" or quotes split nothing) and an entry that took a
// request value is request-supplied, every other entry the page's.
void ParseTrackedParams(const TPageContext& Ctx, std::string_view Text, TParamList& List, bool Clear);

// ---- The tags -------------------------------------------------------------------------------

// <SQL2 connect="..." params="..." src="..." rowdest="..." page="N;S">SQL</SQL2> (and SQL):
// runs the SQL through the named data library and inserts the rows at TagStart. Always true.
bool SqlTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
            std::string_view TagName);

// Called by the SQL tags (and the database form tags): calls getHtmlRows of the library named in
// Connect with Sql and the row template (the file RowDestPath when it is not empty, else
// TemplateText; comments stripped), substitutes parameters into the rows and inserts them into
// Text at InsertPos (from 1). Field values never form a tag (pages/LibraryReply.h); the
// template's own tags stay. Text comes back unchanged when no such library is loaded.
// A database error in the rows is noted as the tag's failure, with the request values whose
// tokens SqlTemplate (the SQL as written; Sql when empty) holds.
// InertRows, when given, is set to the length of the inserted rows when the tag dispatcher's scan
// of them would run nothing, change nothing and end among them (see TTagHandler), else to 0.
// Outcome, when given, is set to what the call did (ReadRunOutcome); it says failed with no
// message when no such library is loaded.
std::string InsertLibraryRows(std::string Text, std::string_view Connect, const std::string& Sql,
                              std::size_t InsertPos, const TPageContext& Ctx,
                              const std::string& RowDestPath, std::string_view TemplateText,
                              std::uint16_t Page, std::uint16_t PageSize, std::size_t* InertRows = nullptr,
                              TRunOutcome* Outcome = nullptr, std::string_view SqlTemplate = {});

}  // namespace tessera
