// SQL2 and SQL, InsertLibraryRows, and the substitution rules for request values.
#include "pages/SqlTags.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

#include "pages/LibraryReply.h"
#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "parser/HtmlContext.h"
#include "parser/SqlLexer.h"
#include "parser/ParserFuncs.h"
#include "parser/ThreadMemo.h"
#include "plugins/DbLibraryUnit.h"

namespace tessera {
namespace {

// Stands for a kept token while SubstituteParams runs: holds no "@", so no later entry can
// match it, and no byte a page or request value carries in practice. Not a blank or control
// byte either, which trimming an item would take away.
constexpr char kMark = '\x7F';

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length (3 or 4) of an SQL tag name ("SQL" or "SQL2", any case) that starts at `at` and
// ends there (followed by a blank, ">" or the end), else 0.
std::size_t SqlNameAt(std::string_view text, std::size_t at) {
  auto ends = [&](std::size_t p) { return p >= text.size() || IsBlank(text[p]) || text[p] == '>'; };
  if (at + 3 > text.size() || UpperAscii(text.substr(at, 3)) != "SQL") return 0;
  if (at + 3 < text.size() && text[at + 3] == '2' && ends(at + 4)) return 4;
  return ends(at + 3) ? 3 : 0;
}

// The name length of an SQL opening (or, with `closing`, closing) tag whose "<" is at `lt`, else
// 0; `nameEnd` is set past the name. Blanks after "<" count as the dispatcher reads them.
std::size_t SqlTagAt(std::string_view text, std::size_t lt, bool closing, std::size_t& nameEnd) {
  std::size_t p = lt + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (closing) {
    if (p >= text.size() || text[p] != '/') return 0;
    ++p;
  }
  const std::size_t len = SqlNameAt(text, p);
  nameEnd = p + len;
  return len;
}

// The end (one past its ">", or the end of the text) of a DBFORM, SETVAR or INCLUDE opening tag
// whose "<" is at `lt`, else 0. Their attributes become SQL (DBFORM's "condition") or parameter
// entries, so the whole tag keeps the tokens of request values for its handler.
std::size_t TrackedTagEnd(std::string_view text, std::size_t lt) {
  std::size_t p = lt + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  for (std::string_view name : {"DBFORM", "SETVAR", "INCLUDE"}) {
    if (p + name.size() > text.size() || UpperAscii(text.substr(p, name.size())) != name) continue;
    const std::size_t after = p + name.size();
    if (after < text.size() && !IsBlank(text[after]) && text[after] != '>') return 0;
    const std::size_t gt = text.find('>', after);
    return gt == std::string_view::npos ? text.size() : gt + 1;
  }
  return 0;
}

// The stretches of a page text where request tokens stay for a tag handler, as [begin, end)
// offsets: the attributes and bodies of SQL elements (outermost only) and the DBFORM, SETVAR
// and INCLUDE tags whole. An element is matched with the next closing tag of the same name,
// nested elements counted.
std::vector<std::pair<std::size_t, std::size_t>> TrackedSpans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  std::size_t i = 0, nameEnd = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (const std::size_t end = TrackedTagEnd(text, i)) {
      bodies.emplace_back(i, end);
      i = end;
      continue;
    }
    const std::size_t name = SqlTagAt(text, i, false, nameEnd);
    const std::size_t gt = name ? text.find('>', nameEnd) : std::string_view::npos;
    if (!name || gt == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::size_t attrs = nameEnd;
    int depth = 1;
    std::size_t j = gt + 1, close = std::string_view::npos;
    while ((j = text.find('<', j)) != std::string_view::npos) {
      if (SqlTagAt(text, j, false, nameEnd) == name) ++depth;
      else if (SqlTagAt(text, j, true, nameEnd) == name && --depth == 0) {
        close = j;
        break;
      }
      ++j;
    }
    if (close == std::string_view::npos) {
      bodies.emplace_back(attrs, gt);  // no body: the tag removes its opening tag alone
      i = gt + 1;
      continue;
    }
    bodies.emplace_back(attrs, close);
    i = close + 1;
  }
  return bodies;
}

bool IsRequestSupplied(const TParamList& list, std::size_t entry) {
  return list.Origin(entry) != TOrigin::Page;
}

// Whether either list holds an entry the request supplied.
bool HasRequestEntries(const TPageContext& Ctx) {
  for (const TParamList* list : {&Ctx.GlobalParams, &Ctx.PageParams})
    for (std::size_t i = 0; i < list->Count(); ++i)
      if (IsRequestSupplied(*list, i)) return true;
  return false;
}

// Substitutes with every request-supplied value replaced by a mark that names it: kMark, its
// index in `kept` (the token's name and the value), kMark. The caller decides what each mark
// becomes.
std::string SubstituteMarked(const TParamList& global, const TParamList& page, std::string_view text,
                             std::vector<std::pair<std::string, std::string>>& kept) {
  return SubstituteParams(global, page, text, [&](const TParamList& list, std::size_t entry, std::string_view name) {
    std::string value(TParamList::EntryValue(list[entry]));
    if (!IsRequestSupplied(list, entry)) return value;
    kept.emplace_back(std::string(name), std::move(value));
    return std::string(1, kMark) + std::to_string(kept.size() - 1) + kMark;
  });
}

// Reads a mark at `i` (text[i] == kMark); its index and the offset past it, or false.
bool ReadMark(std::string_view text, std::size_t i, std::size_t count, std::size_t& index,
              std::size_t& end) {
  std::size_t j = i + 1;
  index = 0;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && j - i < 10)
    index = index * 10 + static_cast<std::size_t>(text[j++] - '0');
  if (j == i + 1 || j >= text.size() || text[j] != kMark || index >= count) return false;
  end = j + 1;
  return true;
}

// SubstituteParams with the tokens of outside values left as they are.
std::string SubstituteKeeping(const TParamList& global, const TParamList& page, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> kept;
  const std::string body = SubstituteMarked(global, page, text, kept);
  if (kept.empty()) return body;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    std::size_t index, next;
    if (body[i] == kMark && ReadMark(body, i, kept.size(), index, next)) {
      out += "@" + kept[index].first;
      i = next - 1;
    } else {
      out += body[i];
    }
  }
  return out;
}

// The end (one past its ">", or the end of the text) of a MENU or DBACTION opening tag whose
// "<" is at `lt`, else 0: their handlers read their attributes as the page pass left them.
std::size_t ReadAsWrittenTagEnd(std::string_view text, std::size_t lt) {
  std::size_t p = lt + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= text.size() || ((text[p] | 0x20) != 'm' && (text[p] | 0x20) != 'd')) return 0;  // most tags
  for (std::string_view name : {"MENU", "DBACTION"}) {
    if (p + name.size() > text.size() || !SameAscii(text.substr(p, name.size()), name)) continue;
    const std::size_t after = p + name.size();
    if (after < text.size() && !IsBlank(text[after]) && text[after] != '>') return 0;
    const std::size_t gt = text.find('>', after);
    return gt == std::string_view::npos ? text.size() : gt + 1;
  }
  return 0;
}

// The raw form "@!" + name of a page's own value: replaced by the value as it is. The raw form
// of an outside value becomes its plain token, so that it is written escaped like any other.
std::string SubstituteRawTokens(const TPageContext& Ctx, std::string_view Text) {
  std::string out(Text);
  std::string token(RawTokenPrefix);
  for (const TParamList* list : {&Ctx.GlobalParams, &Ctx.PageParams}) {
    for (const std::string& entry : *list) {
      const std::string_view name = TParamList::EntryName(entry);
      if (name.empty()) continue;
      token.resize(RawTokenPrefix.size());
      token.append(name);
      if (out.find(token) == std::string::npos) continue;
      const auto found = list->Find(name);
      const std::string value = !found ? std::string()
                                : IsRequestSupplied(*list, *found) ? "@" + std::string(name)
                                                                   : std::string(TParamList::EntryValue((*list)[*found]));
      std::string next;
      std::size_t pos = 0;
      for (std::size_t hit = out.find(token); hit != std::string::npos; hit = out.find(token, pos)) {
        next.append(out, pos, hit - pos).append(value);
        pos = hit + token.size();
      }
      out = next.append(out, pos, std::string::npos);
    }
  }
  return out;
}

// Writes the marks of `marked` (kMark, an index of `values`, kMark) as their values, each
// escaped for the place of the text where it lands; a request's value from what the client sent
// (its quotes and ";" come back).
std::string WriteOutsideValues(std::string_view marked, const std::vector<std::pair<std::string, bool>>& values) {
  std::string out;
  out.reserve(marked.size() + marked.size() / 8);
  THtmlScanner html;
  std::size_t from = 0;
  for (std::size_t i = marked.find(kMark); i != std::string_view::npos; i = marked.find(kMark, i + 1)) {
    std::size_t index, next;
    if (!ReadMark(marked, i, values.size(), index, next)) continue;
    const std::string_view before = marked.substr(from, i - from);
    html.Feed(before);
    out.append(before);
    const auto& [value, fromRequest] = values[index];
    AppendEscaped(html.Context(), fromRequest ? DecodeQuotes(value) : value, out);
    html.SkipValue();
    from = next;
    i = next - 1;
  }
  out.append(marked.substr(from));
  return out;
}

bool IsPlainNumber(std::string_view v) {
  std::size_t i = v.starts_with('-') ? 1 : 0, digits = 0, dots = 0;
  for (; i < v.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(v[i]))) ++digits;
    else if (v[i] == '.' && digits > 0 && dots == 0 && i + 1 < v.size()) ++dots;
    else return false;
  }
  return digits > 0;
}

// Writes a request value where the lexer stands (see SubstituteSql); `following` is the text
// after it up to the next value. False when it cannot stand there, and then nothing is written.
bool AppendRequestValue(TSqlLexer& lexer, std::string& out, const std::string& value,
                        std::string_view following) {
  switch (lexer.State()) {
    case TSqlLexer::TState::LineComment:
    case TSqlLexer::TState::BlockComment:
      return true;  // a comment needs no value, and a line break could end it
    case TSqlLexer::TState::Plain:
      break;
    default:
      return AppendQuotedValue(lexer, out, value, following);
  }
  if (IsPlainNumber(value)) {
    const std::string text = value[0] == '-' ? "(" + value + ")" : value;  // never "--", a comment
    out += text;
    lexer.Feed(text);
    return true;
  }
  // The quote opens a standard literal, or an E-string where the text before it makes one.
  TSqlLexer literal = lexer;
  std::string text = "'";
  literal.Feed('\'');
  if (!AppendQuotedValue(literal, text, value)) return false;
  text += '\'';
  literal.Feed('\'');
  out += text;
  lexer = std::move(literal);
  return true;
}

// The last row template file of this thread's SQL tags, resolved, and the last template text
// with its comments stripped (valid until the next call on the thread): a page names the same
// ones on every request, and both results depend on nothing else.
std::string RowTemplatePath(const std::string& dir, std::string_view rowdest, const TPageRequest& request) {
  using TKey = std::tuple<std::string, std::string, std::string>;
  thread_local TThreadMemo<TKey, std::string> memo;
  return memo.Get(std::tuple<std::string_view, std::string_view, std::string_view>(dir, rowdest, request.RootDir),
                  [&] { return ResolvePageFile(dir, rowdest, request); });
}

const std::string& StrippedTemplate(std::string text) {
  thread_local TThreadMemo<std::string, std::string> memo;
  return memo.Get(std::move(text), [&] { return StripBlocks(text, "<!--", "-->"); });
}

// The four items of an SQL tag's connect text, kept for the last text of this thread.
struct TConnectItems {
  std::string LibName, Database, User, Password;
};
const TConnectItems& ConnectItems(std::string_view connect) {
  thread_local TThreadMemo<std::string, TConnectItems> memo;
  return memo.Get(connect, [&] {
    return TConnectItems{GetKeyedItem("dblib", connect, ',', ':'), GetKeyedItem("sid", connect, ',', ':'),
                         GetKeyedItem("u", connect, ',', ':'), GetKeyedItem("p", connect, ',', ':')};
  });
}

}  // namespace

std::string SubstitutePage(const TPageContext& Ctx, std::string_view Text, TOutsideValues How) {
  const bool marks = !Ctx.Request.OutsideValues.empty() && Text.find(kMark) != std::string_view::npos;
  if (Text.find('@') == std::string_view::npos && !(marks && How == TOutsideValues::Write)) return std::string(Text);
  const TParamList& global = Ctx.GlobalParams;
  const TParamList& page = Ctx.PageParams;
  std::string withRaw;
  if (Text.find(RawTokenPrefix) != std::string_view::npos) {
    withRaw = SubstituteRawTokens(Ctx, Text);
    Text = withRaw;
  }
  if (!HasRequestEntries(Ctx) && !marks) return SubstituteParams(global, page, Text);

  // Outside values stand as marks (kMark, an index of OutsideValues, kMark) until the page is
  // whole, so that each is written for the place where it lands, and no tag is made of them.
  std::vector<std::pair<std::string, bool>>& outside = Ctx.Request.OutsideValues;
  const TValueOf marked = [&outside](const TParamList& list, std::size_t entry, std::string_view) {
    std::string value(TParamList::EntryValue(list[entry]));
    if (!IsRequestSupplied(list, entry)) return value;
    outside.emplace_back(std::move(value), list.Origin(entry) == TOrigin::Request);
    return std::string(1, kMark) + std::to_string(outside.size() - 1) + kMark;
  };
  const auto bodies = TrackedSpans(Text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& [begin, end] : bodies) {
    out += SubstituteParams(global, page, Text.substr(pos, begin - pos), marked);
    // Inside a tracked stretch the tokens of request values stay for the tag's handler.
    out += SubstituteKeeping(global, page, Text.substr(begin, end - begin));
    pos = end;
  }
  out += SubstituteParams(global, page, Text.substr(pos), marked);
  if (How == TOutsideValues::Keep) {
    // The tags whose handlers read their attributes as they stand get the values now.
    std::string written;
    std::size_t from = 0;
    for (std::size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
      const std::size_t end = ReadAsWrittenTagEnd(out, lt);
      if (end == 0) continue;
      written.append(out, from, lt - from).append(WriteOutsideValues(std::string_view(out).substr(lt, end - lt), outside));
      from = end;
      lt = end - 1;
    }
    if (from == 0) return out;
    return written.append(out, from, std::string::npos);
  }
  return WriteOutsideValues(out, outside);
}

std::string ResolveOutsideMarks(const TPageContext& Ctx, std::string_view Text) {
  const auto& outside = Ctx.Request.OutsideValues;
  if (outside.empty() || Text.find(kMark) == std::string_view::npos) return std::string(Text);
  std::string out;
  for (std::size_t i = 0; i < Text.size(); ++i) {
    std::size_t index, next;
    if (Text[i] == kMark && ReadMark(Text, i, outside.size(), index, next)) {
      out += outside[index].first;
      i = next - 1;
    } else {
      out += Text[i];
    }
  }
  return out;
}

bool HoldsOutsideTokens(const TPageContext& Ctx, std::string_view Text) {
  if (Text.find('@') == std::string_view::npos) return false;
  std::vector<std::pair<std::string, std::string>> kept;
  (void)SubstituteMarked(Ctx.GlobalParams, Ctx.PageParams, Text, kept);
  return !kept.empty();
}

bool SubstituteSql(const TPageContext& Ctx, std::string_view Sql, std::string& Out) {
  if (Sql.find('@') == std::string_view::npos) {
    Out = Sql;
    return true;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  const std::string marked = SubstituteMarked(Ctx.GlobalParams, Ctx.PageParams, Sql, kept);

  // One pass that follows the text as it is written, values included.
  TSqlLexer lexer;
  bool ok = true;
  Out.clear();
  Out.reserve(marked.size());
  for (std::size_t i = 0; i < marked.size(); ++i) {
    std::size_t index, next;
    if (marked[i] == kMark && ReadMark(marked, i, kept.size(), index, next)) {
      const std::string_view rest = std::string_view(marked).substr(next);
      if (!AppendRequestValue(lexer, Out, kept[index].second, rest.substr(0, rest.find(kMark)))) ok = false;
      i = next - 1;
      continue;
    }
    Out += marked[i];
    lexer.Feed(marked[i]);
  }
  return ok;
}

std::string SubstituteSql(const TPageContext& Ctx, std::string_view Sql) {
  std::string out;
  (void)SubstituteSql(Ctx, Sql, out);
  return out;
}

void ParseTrackedParams(const TPageContext& Ctx, std::string_view Text, TParamList& List, bool Clear) {
  if (Clear) List.Clear();
  // Request values stand as marks while the text is taken apart, so no byte of theirs (";",
  // "=", a quote) can split an item or end a name.
  std::vector<std::pair<std::string, std::string>> kept;
  const std::string marked = Text.find('@') == std::string_view::npos
                                 ? std::string(Text)
                                 : SubstituteMarked(Ctx.GlobalParams, Ctx.PageParams, Text, kept);
  bool fromRequest = false;
  auto expand = [&](std::string_view part) {
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      std::size_t index, next;
      if (part[i] == kMark && ReadMark(part, i, kept.size(), index, next)) {
        out += kept[index].second;
        fromRequest = true;
        i = next - 1;
      } else {
        out += part[i];
      }
    }
    return out;
  };
  for (const std::string_view item : SplitItems(marked, ';')) {
    fromRequest = false;
    // The name ends at the first "=" outside single quotes, as GetItem reads it.
    std::size_t eq = std::string_view::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < item.size() && eq == std::string_view::npos; ++i) {
      if (item[i] == '\'') quoted = !quoted;
      else if (item[i] == '=' && !quoted) eq = i;
    }
    const std::string rawName(item.substr(0, eq));
    const std::string name = Trim(expand(rawName));
    if (List.Find(name)) {
      // A name the list holds gets the text up to the next "=" (a request value stays whole).
      const std::string value =
          eq == std::string_view::npos ? std::string() : expand(GetItem(item.substr(eq + 1), 1, '='));
      List.Set(name, value, fromRequest ? TOrigin::Request : TOrigin::Page);
    } else {
      std::string entry = expand(item);
      List.Append(std::move(entry), fromRequest ? TOrigin::Request : TOrigin::Page);
    }
  }
}

bool SqlTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
            std::string_view TagName) {
  // The attributes still hold the tokens of request values (SubstitutePage keeps them here).
  const std::string rawAttrs = GetOpenTagText(TagStart, Text, TagName);
  const std::string attrs = SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, rawAttrs);
  // No element of this name to remove (a tab after the name): the dispatcher passes the tag
  // over; running it would insert its rows before the same tag again and again.
  TTagElement element = FindTagElement(TagName, Text);
  if (element.Start == 0) return false;
  // Taken out as found, so that the page is searched for it once.
  Text.erase(element.Start - 1, element.End - (element.Start - 1));
  std::string body = std::move(element.Body);
  const std::string written = body;  // with the tokens of request values, for a failure's panel
  ParseTrackedParams(Ctx, GetAttr("params", rawAttrs), Ctx.PageParams, false);

  if (body.empty()) {
    const std::string src = GetAttr("src", attrs);
    if (!src.empty()) {
      const std::string path = ResolvePageFile(Dir, src, Ctx.Request);
      if (!path.empty()) body = ReadPageFile(path);
    }
  }
  if (!body.empty()) {
    // Every IF of the SQL text is decided before the SQL is sent, and before request values go
    // in (they still stand as tokens here): an IF a request value spells is data, never decided.
    while (ProcessFirstTag("", body, "if", Ctx)) {
    }
    std::string sql;
    // A request value that cannot be written safely: nothing is sent and nothing inserted.
    if (!SubstituteSql(Ctx, body, sql)) return true;
    body = std::move(sql);
  }

  const std::string connect = GetAttr("connect", attrs);
  const std::string rowdest = GetAttr("rowdest", attrs);
  // No rowdest names the folder itself, which is no file: an empty template.
  const std::string rowDestPath = rowdest.empty() ? std::string() : RowTemplatePath(Dir, rowdest, Ctx.Request);
  if (!rowdest.empty() && (rowDestPath.empty() || ::access(rowDestPath.c_str(), R_OK) != 0))
    NoteFailure(Ctx.Request, {"missing row template", "no row template file " + rowdest});
  const std::string window = GetAttr("page", attrs);
  // Each number is passed on as its lower 16 bits; text that is no number counts as 0.
  auto number = [&](int n) {
    const std::string item = GetItem(window, n, ';');
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || end != item.data() + item.size()) v = 0;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFF);
  };
  std::size_t inertRows = 0;
  Text = InsertLibraryRows(std::move(Text), connect, body, TagStart, Ctx, rowDestPath, "", number(1),
                           number(2), &inertRows, nullptr, written);
  Ctx.InertOutput = inertRows;
  return true;
}

std::string InsertLibraryRows(std::string Text, std::string_view Connect, const std::string& Sql,
                              std::size_t InsertPos, const TPageContext& Ctx,
                              const std::string& RowDestPath, std::string_view TemplateText,
                              std::uint16_t Page, std::uint16_t PageSize, std::size_t* InertRows,
                              TRunOutcome* Outcome, std::string_view SqlTemplate) {
  if (InertRows) *InertRows = 0;
  if (Outcome) *Outcome = TRunOutcome{true, -1, {}};
  // Held by reference: nothing below reads another connect text on this thread.
  const TConnectItems& items = ConnectItems(Connect);
  const std::string& libName = items.LibName;
  const std::string& database = items.Database;
  const std::string& user = items.User;
  const std::string& password = items.Password;

  const std::string& rowTemplate =
      StrippedTemplate(RowDestPath.empty() ? std::string(TemplateText) : ReadPageFile(RowDestPath));

  const TDbLibFuncs* funcs = Ctx.Request.Run.DbLibs ? Ctx.Request.Run.DbLibs->GetDbFunctions(libName) : nullptr;
  if (!funcs || !funcs->GetHtmlRows) return Text;
  // The rows' field values are data: whatever they spell is shown, never run as a tag.
  const TReplyGuard guard(Ctx.Request.Run.TagLibs);
  const std::string markedTemplate = guard.MarkTemplate(rowTemplate);
  const char* reply = funcs->GetHtmlRows(database.c_str(), user.c_str(), password.c_str(), Sql.c_str(),
                                         markedTemplate.c_str(), Page, PageSize);
  if (Outcome) *Outcome = ReadRunOutcome(*funcs, reply ? std::string_view(reply) : std::string_view());
  bool inert = false;
  std::string rows = guard.Restore(reply ? std::string_view(reply) : std::string_view(), &inert);
  NoteDatabaseError(Ctx, SqlTemplate.empty() ? std::string_view(Sql) : SqlTemplate, Sql, rows);
  // Tokens the library left (no field of the row) are replaced here. What their values spell is
  // not known without a scan.
  if (rows.find('@') != std::string::npos) {
    rows = SubstitutePage(Ctx, rows, TOutsideValues::Keep);
    inert = false;
  }
  // Rows without a "<" are left to the scan, which passes them at once.
  if (InertRows && inert && rows.find('<') != std::string::npos) *InertRows = rows.size();
  Text.insert(std::min(InsertPos > 0 ? InsertPos - 1 : 0, Text.size()), rows);
  return Text;
}

}  // namespace tessera
