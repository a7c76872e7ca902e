// What went wrong while a page ran, where, and how it is told: the event log line (always) and,
// in development mode, a panel after the page's own error output for the developer's browser.
// Failures are noted by the tags that meet them and placed (page file and line) by the tag
// dispatcher; nothing here runs unless a page fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

struct TPageContext;
struct TPageRequest;

struct TPageFailure {
  std::string Kind;     // "database error", "missing include", "missing row template", ...
  std::string Message;  // what failed, in the server's or the database's words
  std::string Page{};     // the page file whose tag failed; empty until the dispatcher places it
  int Line = 0;         // the failing tag's line in that file, from 1; 0 when it is not found
  std::string Tag{};      // the failing tag's opening text as it ran
  std::string Statement{};  // the statement as it was sent, when there was one
  // Request values that went into the statement: their parameter names and values.
  std::vector<std::pair<std::string, std::string>> Values{};
  int ErrorLine = 0, ErrorColumn = 0;  // where in the statement the database found its error
};

// Called by the tags: notes a failure of the tag that runs now (the dispatcher places it).
void NoteFailure(TPageRequest& Request, TPageFailure Failure);

// Called by a data-library caller with the statement it sent and the rows that came back: notes
// a database error when the rows carry the data library's error block, with the request values
// of `Ctx` whose tokens stand in `Template` (the statement before substitution) and the posted
// form's fields ("v_" + name, which DBACTION writes into its statement).
void NoteDatabaseError(const TPageContext& Ctx, std::string_view Template, const std::string& Statement,
                       std::string_view Rows);

// Called by the dispatcher after a tag ran: every failure from `From` on that has no page yet
// is the tag's: its page is `FileName`, its line the line of `Tag` (the opening tag as it ran) in
// that file's source.
void PlaceFailures(TPageRequest& Request, std::size_t From, const std::string& FileName, const std::string& Tag,
                   const TPageContext& Ctx);

// The event log line of a failure.
std::string FailureLogLine(const TPageFailure& Failure);

// The development panel of the request's failures (empty when there are none): every text in
// it is escaped for HTML.
std::string FailurePanels(const std::vector<TPageFailure>& Failures);

// Inserts the panels before the page's closing body tag, or appends them.
void AddFailurePanels(std::string& Page, const std::vector<TPageFailure>& Failures);

// Reads the data library's statement error block at the start of `rows` or anywhere in them:
// the message and the line and column it names (0 when it names none). False when there is none.
bool ReadDatabaseErrorBlock(std::string_view Rows, std::string& Message, int& Line, int& Column);

}  // namespace tessera
