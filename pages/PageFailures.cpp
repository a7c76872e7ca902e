// Page failures: noted, placed on the source line of their tag, logged and shown.
#include "pages/PageFailures.h"

#include <string.h>

#include <algorithm>

#include "pages/PageTypes.h"
#include "pages/ScenaryParser.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

constexpr std::string_view kBlockOpen = "<h2><font color=\"red\">";
constexpr std::string_view kBlockClose = "</font></h2>";
constexpr std::size_t kMaxFailures = 32;  // a page failing in a loop is told once a kind enough

// Where the error block opens in a library's rows, if it does. memmem, not find: find stops at
// every "<" of the rows, which are mostly markup.
std::size_t FindBlockOpen(std::string_view rows) {
  const void* at = memmem(rows.data(), rows.size(), kBlockOpen.data(), kBlockOpen.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - rows.data()) : std::string_view::npos;
}


int Digits(std::string_view text, std::size_t& at) {
  int n = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n < 100000000) n = n * 10 + (text[at++] - '0');
  return n;
}

// The text with the password of every connect text ("p:" after a comma or a quote, up to the
// next comma or quote) written as "***": a panel may be shown to another machine.
std::string MaskPasswords(std::string text) {
  for (std::size_t at = text.find("p:"); at != std::string::npos; at = text.find("p:", at + 2)) {
    if (at == 0 || (text[at - 1] != ',' && text[at - 1] != '"')) continue;
    const std::size_t end = text.find_first_of(",\"\r\n", at + 2);
    text.replace(at + 2, (end == std::string::npos ? text.size() : end) - at - 2, "***");
  }
  return text;
}

// The name of the tag an opening tag text begins with ("<SQL2 ..." -> "SQL2").
std::string TagNameOf(std::string_view tag) {
  std::size_t i = tag.starts_with('<') ? 1 : 0;
  std::size_t end = i;
  while (end < tag.size() && tag[end] != ' ' && tag[end] != '\t' && tag[end] != '>' && tag[end] != '\r' &&
         tag[end] != '\n')
    ++end;
  return std::string(tag.substr(i, end - i));
}

// The line (from 1) at which `tag` stands in the source of `file`: the occurrence of its name
// whose opening tag reads the same as it ran (after the page's substitution) or as written, else
// the first occurrence of its name; 0 without one.
int LineOf(const std::string& file, const std::string& tag, const TPageContext& Ctx) {
  const std::string name = TagNameOf(tag);
  if (name.empty() || file.empty()) return 0;
  const std::string source = ReadPageFile(file);
  const std::string upper = UpperAscii(source), wanted = "<" + UpperAscii(name);
  std::size_t first = std::string::npos;
  for (std::size_t at = upper.find(wanted); at != std::string::npos; at = upper.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    if (end < upper.size() && upper[end] != ' ' && upper[end] != '\t' && upper[end] != '>' && upper[end] != '\r' &&
        upper[end] != '\n')
      continue;  // a longer name
    if (first == std::string::npos) first = at;
    const std::size_t gt = source.find('>', at);
    const std::string written = source.substr(at, gt == std::string::npos ? std::string::npos : gt - at + 1);
    if (written == tag || SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, written) == tag) {
      first = at;
      break;
    }
  }
  if (first == std::string::npos) return 0;
  return 1 + static_cast<int>(std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(first), '\n'));
}

// Lines `line` - 2 to `line` + 2 of the file, numbered, the failing one marked.
std::string SourceAround(const std::string& file, int line) {
  const std::string source = ReadPageFile(file);
  std::string out;
  int n = 1;
  for (std::size_t from = 0; from <= source.size() && n <= line + 2; ++n) {
    std::size_t end = source.find('\n', from);
    if (end == std::string::npos) end = source.size();
    std::string_view text = std::string_view(source).substr(from, end - from);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (n >= line - 2) {
      const std::string number = std::to_string(n);
      out += std::string(n == line ? "<b class=\"failing\">&gt; " : "  ") + std::string(5 - std::min<std::size_t>(5, number.size()), ' ') +
             number + " | " + HtmlEscape(MaskPasswords(std::string(text))) + (n == line ? "</b>" : "") + "\n";
    }
    if (end == source.size()) break;
    from = end + 1;
  }
  return out;
}

// The statement with each request value marked and the error position (an offset, or npos)
// shown, escaped.
std::string MarkedStatement(const TPageFailure& f, std::size_t errorAt) {
  struct TSpan {
    std::size_t From, To;
    std::string Name;
  };
  std::vector<TSpan> spans;
  for (const auto& [name, value] : f.Values) {
    if (value.empty()) continue;
    for (std::size_t at = f.Statement.find(value); at != std::string::npos; at = f.Statement.find(value, at + 1))
      spans.push_back({at, at + value.size(), name});
  }
  std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) { return a.From < b.From; });
  std::string out;
  std::size_t pos = 0;
  auto plain = [&](std::size_t to) {
    for (; pos < to; ++pos) {
      if (pos == errorAt) out += "<span class=\"error-at\" title=\"the database's error position\">";
      out += HtmlEscape(std::string_view(&f.Statement[pos], 1));
      if (pos == errorAt) out += "</span>";
    }
  };
  for (const TSpan& s : spans) {
    if (s.From < pos) continue;  // overlaps a span already marked
    plain(s.From);
    out += "<mark title=\"request value " + HtmlEscape(s.Name) + "\">";
    plain(s.To);
    out += "</mark>";
  }
  plain(f.Statement.size());
  if (errorAt == f.Statement.size()) out += "<span class=\"error-at\" title=\"the database's error position\"> </span>";
  return out;
}

// The offset in the statement of the database's line and column, when the statement is one
// statement (of several, the error block does not say which one failed); npos otherwise.
std::size_t ErrorOffset(const TPageFailure& f) {
  if (f.ErrorLine <= 0 || f.ErrorColumn <= 0) return std::string::npos;
  std::vector<std::string> statements;
  SplitStatements(f.Statement, statements);
  std::size_t nonEmpty = 0;
  std::string one;
  for (const std::string& s : statements)
    if (!Trim(s).empty()) ++nonEmpty, one = Trim(s);
  if (nonEmpty != 1) return std::string::npos;
  const std::size_t base = f.Statement.find(one);
  if (base == std::string::npos) return std::string::npos;
  int line = 1, column = 1;
  for (std::size_t i = 0; i < one.size(); ++i) {
    if (line == f.ErrorLine && column == f.ErrorColumn) return base + i;
    if (one[i] == '\n') ++line, column = 1;
    else ++column;
  }
  return line == f.ErrorLine && column == f.ErrorColumn ? base + one.size() : std::string::npos;
}

}  // namespace

void NoteFailure(TPageRequest& Request, TPageFailure Failure) {
  if (Request.Failures.size() < kMaxFailures) Request.Failures.push_back(std::move(Failure));
}

bool ReadDatabaseErrorBlock(std::string_view Rows, std::string& Message, int& Line, int& Column) {
  const std::size_t open = FindBlockOpen(Rows);
  if (open == std::string_view::npos) return false;
  const std::size_t close = Rows.find(kBlockClose, open);
  const std::size_t br = Rows.find("<br>", open);
  if (close == std::string_view::npos || br == std::string_view::npos || br > close) return false;
  Line = Column = 0;
  std::size_t colon = Rows.find(':', br);
  if (colon == std::string_view::npos || colon > close) return false;
  std::size_t at = colon + 1;
  if (at < close && Rows[at] >= '0' && Rows[at] <= '9') {
    // " Line:N column:M<br> reason:MESSAGE"
    Line = Digits(Rows, at);
    const std::size_t second = Rows.find(':', at);
    if (second == std::string_view::npos || second > close) return false;
    at = second + 1;
    Column = Digits(Rows, at);
    const std::size_t reason = Rows.find(':', Rows.find("<br>", at));
    if (reason == std::string_view::npos || reason > close) return false;
    colon = reason;
  }
  Message = std::string(Rows.substr(colon + 1, close - colon - 1));
  return true;
}

void NoteDatabaseError(const TPageContext& Ctx, std::string_view Template, const std::string& Statement,
                       std::string_view Rows) {
  TPageFailure f;
  if (!ReadDatabaseErrorBlock(Rows, f.Message, f.ErrorLine, f.ErrorColumn)) return;
  f.Kind = "database error";
  f.Statement = Statement;
  const std::string upper = UpperAscii(Template);
  for (const TParamList* list : {&Ctx.GlobalParams, &Ctx.PageParams})
    for (std::size_t i = 0; i < list->Count(); ++i) {
      if (list->Origin(i) == TOrigin::Page) continue;
      const std::string name(TParamList::EntryName((*list)[i]));
      // A posted form's fields ("v_" + name) are what DBACTION writes into its statement.
      const bool posted = name.size() > 2 && (name[0] == 'v' || name[0] == 'V') && name[1] == '_';
      if (!name.empty() && (upper.find("@" + UpperAscii(name)) != std::string::npos || posted))
        f.Values.emplace_back(name, std::string(TParamList::EntryValue((*list)[i])));
    }
  NoteFailure(Ctx.Request, std::move(f));
}

void PlaceFailures(TPageRequest& Request, std::size_t From, const std::string& FileName, const std::string& Tag,
                   const TPageContext& Ctx) {
  for (std::size_t i = From; i < Request.Failures.size(); ++i) {
    TPageFailure& f = Request.Failures[i];
    if (!f.Page.empty()) continue;
    f.Page = FileName;
    f.Tag = Tag;
    f.Line = LineOf(FileName, Tag, Ctx);
  }
}

std::string FailureLogLine(const TPageFailure& f) {
  std::string message = f.Message;
  std::replace_if(message.begin(), message.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return "Page " + f.Page + " line " + std::to_string(f.Line) + ": " + f.Kind + ": " + message;
}

std::string FailurePanels(const std::vector<TPageFailure>& Failures) {
  std::string out;
  for (const TPageFailure& f : Failures) {
    out += "<div class=\"tessera-debug\" style=\"border:2px solid #c00;background:#fff8f0;color:#000;"
           "padding:0.5em;margin:0.5em 0;font:13px monospace;text-align:left\">\n<p><b>" +
           HtmlEscape(f.Kind) + "</b> in <b class=\"page\">" + HtmlEscape(f.Page) + "</b>, line <b class=\"line\">" +
           std::to_string(f.Line) + "</b>: <span class=\"message\">" + HtmlEscape(f.Message) + "</span></p>\n";
    if (!f.Tag.empty()) out += "<p>Tag: <code class=\"tag\">" + HtmlEscape(MaskPasswords(f.Tag)) + "</code></p>\n";
    if (f.Line > 0) out += "<pre class=\"source\">" + SourceAround(f.Page, f.Line) + "</pre>\n";
    if (!f.Statement.empty()) {
      out += "<p>Statement as sent" + std::string(f.Values.empty() ? "" : " (request values marked)") +
             (f.ErrorLine > 0 ? ", the database's error at line " + std::to_string(f.ErrorLine) + " column " +
                                    std::to_string(f.ErrorColumn)
                              : "") +
             ":</p>\n<pre class=\"statement\">" + MarkedStatement(f, ErrorOffset(f)) + "</pre>\n";
    }
    out += "</div>\n";
  }
  return out;
}

void AddFailurePanels(std::string& Page, const std::vector<TPageFailure>& Failures) {
  const std::string panels = FailurePanels(Failures);
  if (panels.empty()) return;
  const std::string upper = UpperAscii(Page);
  const std::size_t body = upper.rfind("</BODY");
  Page.insert(body == std::string::npos ? Page.size() : body, panels);
}

}  // namespace tessera
