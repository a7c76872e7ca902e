// Folder pages/: the page processor and the tag handlers. It includes parser/, plugins/ (the
// library lists) and posix/, and never http/ or server/: a page knows nothing of HTTP, it gets its
// request as a plain record.
//
// The page processor: turns a page file into reply text. It decides the page kind from the
// extension, runs tag pages itself (read, strip comments, substitute parameters, expand tags left
// to right), hands PHP pages to the caller's runner and record entry pages to their builder, and
// reports every other file as not processed. It keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"
#include "parser/ParamList.h"

namespace tessera {

// Page kinds by extension, searched in table order.
enum TPageKind : unsigned char { PageKindNone = 0, PageKindPhp = 1, PageKindTag = 2, PageKindRecord = 3 };
struct TPreprocRec {
  std::string_view Ext;  // without its dot
  TPageKind Kind;
};
inline constexpr TPreprocRec PageKindTable[5] = {
    {"php", PageKindPhp},     {"php3", PageKindPhp}, {"php4", PageKindPhp},
    {"thtml", PageKindTag},   {"_sdb", PageKindRecord},
};

// How many INCLUDEs may nest; a deeper INCLUDE inserts nothing (stops self-inclusion).
inline constexpr int MaxIncludeDepth = 16;

// Called by the run environment for every document that is not a gateway program: creates the
// request's GlobalParams (its logon list with `LogonUser` and `LogonPassword`) and PageParams
// (its parameters), runs the page and frees both. The request reaches every tag handler as it
// is. RelPath is the page's path below the folder it was found in (beginning with "/" or "\");
// it also bounds what the page may INCLUDE. Once *Run.Cancel is raised (when given), no further
// tag runs: the page ends early with StoppedBy "cancel".
void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const TRequestRecord& Request, const std::string& LogonUser,
                 const std::string& LogonPassword, const TPageRun& Run, TParserResult& Result);

// ProcessPage with the two lists given (tools and tests; no request behind the run):
// PageParams is a copy of PageSeed, GlobalParams a copy of GlobalSeed (empty when null). Entries
// of either not marked as the server's count as request-supplied.
void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const TParamList& PageSeed, const TParamList* GlobalSeed, const TPageRun& Run,
                 TParserResult& Result);

// Runs one page file with the given lists; ProcessPage and INCLUDE call it.
void RunPage(const std::string& FileName, const std::string& RelPath, TPageContext& Ctx,
             TParserResult& Result);

// Expands a text as a tag page of `FileName`: strip comments, substitute, expand tags,
// substitute once more with the lists as the tags left them.
std::string ExpandPage(const std::string& FileName, std::string Text, TPageContext& Ctx);

// The tag dispatcher: every "<" is examined left to right; a built-in tag's handler replaces its
// tag by its output, which is scanned in turn (but for the part the handler vouches for, see
// TTagHandler); other tags are passed over unchanged.
void ExpandTags(const std::string& FileName, std::string& Text, TPageContext& Ctx);

// Runs the handler of the first `TagName` tag (found by FindTagStart); false when there is
// none or the name has no handler here. The SQL tags use it for IF elements in their body.
bool ProcessFirstTag(const std::string& FileName, std::string& Text, std::string_view TagName,
                     TPageContext& Ctx);

// The page kind of a file name by its extension (compared in lower case).
TPageKind GetPageKind(std::string_view FileName);

// Removes every block from `open` to the first `close` after it (to the end when there is none)
// and the CR/LF bytes right after each removed block.
std::string StripBlocks(std::string Text, std::string_view Open, std::string_view Close);

// For each entry of Src: replaces the entry of the same name in Dst by it, or appends it when
// AddNew is set. Returns the number of entries replaced or appended.
int MergeParamLists(const TParamList& Src, TParamList& Dst, bool AddNew);

// The file as 8-bit text, up to its first NUL byte, with every line ending as CR LF. A missing
// or unreadable file gives an empty text.
std::string ReadPageFile(const std::string& FileName);

// The red asterisk that marks a required field, or empty.
std::string RequiredMark(bool Required);

}  // namespace tessera
