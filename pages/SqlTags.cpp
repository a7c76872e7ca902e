// SQL2 and SQL, InsertLibraryRows, and the substitution rules for request values.
#include "pages/SqlTags.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

#include "pages/LibraryReply.h"
#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "parser/SqlLexer.h"
#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"

namespace tessera {
namespace {

// Stands for a kept token while SubstituteParams runs: holds no "@", so no later entry can
// match it, and no byte a page or request value carries in practice.
constexpr char kMark = '\x1A';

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

// The end (one past its ">", or the end of the text) of a DBFORM opening tag whose "<" is at
// `lt`, else 0. Its "condition" attribute is SQL, so the whole tag counts as an SQL body.
std::size_t DbFormTagEnd(std::string_view text, std::size_t lt) {
  std::size_t p = lt + 1;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p + 6 > text.size() || UpperAscii(text.substr(p, 6)) != "DBFORM") return 0;
  if (p + 6 < text.size() && !IsBlank(text[p + 6]) && text[p + 6] != '>') return 0;
  const std::size_t gt = text.find('>', p + 6);
  return gt == std::string_view::npos ? text.size() : gt + 1;
}

// The bodies of the SQL elements of a page text, as [begin, end) offsets, outermost only, and
// the DBFORM tags whole. An element is matched with the next closing tag of the same name,
// nested elements counted.
std::vector<std::pair<std::size_t, std::size_t>> SqlBodies(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  std::size_t i = 0, nameEnd = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (const std::size_t end = DbFormTagEnd(text, i)) {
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
      i = gt + 1;  // no body: the tag removes its opening tag alone
      continue;
    }
    bodies.emplace_back(gt + 1, close);
    i = close + 1;
  }
  return bodies;
}

// A request value written into page text: "<" before an SQL tag name becomes "&lt;".
std::string DisarmSqlTags(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::size_t nameEnd;
    if (value[i] == '<' && (SqlTagAt(value, i, false, nameEnd) || SqlTagAt(value, i, true, nameEnd)))
      out += "&lt;";
    else
      out += value[i];
  }
  return out;
}

bool HasSqlTag(std::string_view value) { return DisarmSqlTags(value).size() != value.size(); }

bool IsRequestValue(const TPageRequest& request, std::string_view value) {
  return !value.empty() &&
         std::binary_search(request.RequestValues.begin(), request.RequestValues.end(), value);
}

// A copy of `list` where the value of every request-supplied entry is `how`(name, value).
template <class F>
TParamList Rewritten(const TParamList& list, const TPageRequest& request, F how, bool& changed) {
  TParamList out;
  for (const std::string& entry : list) {
    const std::string_view name = TParamList::EntryName(entry);
    const std::string value = list.Value(name);  // the value a substitution of this entry inserts
    if (entry.find('=') != std::string::npos && IsRequestValue(request, value)) {
      out.Append(std::string(name) + "=" + how(name, value));
      changed = true;
    } else {
      out.Append(entry);
    }
  }
  return out;
}

// Substitutes with every request-supplied value replaced by a mark that names it: kMark, its
// index in `kept`, kMark. The caller decides what each mark becomes.
std::string SubstituteMarked(const TPageContext& Ctx, const TParamList& global, const TParamList& page,
                             std::string_view text, std::vector<std::pair<std::string, std::string>>& kept) {
  auto mark = [&](std::string_view name, const std::string& value) {
    kept.emplace_back(std::string(name), value);
    return std::string(1, kMark) + std::to_string(kept.size() - 1) + kMark;
  };
  bool changed = false;
  const TParamList g = Rewritten(global, Ctx.Request, mark, changed);
  const TParamList p = Rewritten(page, Ctx.Request, mark, changed);
  return SubstituteParams(g, p, text);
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

}  // namespace

void NoteRequestValues(TPageRequest& Request, const TParamList& Values) {
  for (const std::string& entry : Values) {
    const std::string_view value = TParamList::EntryValue(entry);
    if (value.empty()) continue;
    Request.RequestValues.emplace_back(value);
    // The form page text carries after DisarmSqlTags, so a copy of it is still known.
    if (HasSqlTag(value)) Request.RequestValues.push_back(DisarmSqlTags(value));
  }
  std::sort(Request.RequestValues.begin(), Request.RequestValues.end());
  Request.RequestValues.erase(std::unique(Request.RequestValues.begin(), Request.RequestValues.end()),
                              Request.RequestValues.end());
}

std::string SubstitutePage(const TPageContext& Ctx, std::string_view Text) {
  const TPageRequest& request = Ctx.Request;
  if (request.RequestValues.empty() || Text.find('@') == std::string_view::npos)
    return SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, Text);

  bool disarmed = false;
  auto disarm = [](std::string_view, const std::string& value) { return DisarmSqlTags(value); };
  const TParamList g = Rewritten(Ctx.GlobalParams, request, disarm, disarmed);
  const TParamList p = Rewritten(Ctx.PageParams, request, disarm, disarmed);
  const TParamList& global = disarmed ? g : Ctx.GlobalParams;
  const TParamList& page = disarmed ? p : Ctx.PageParams;

  const auto bodies = SqlBodies(Text);
  if (bodies.empty()) return SubstituteParams(global, page, Text);
  std::string out;
  std::size_t pos = 0;
  for (const auto& [begin, end] : bodies) {
    out += SubstituteParams(global, page, Text.substr(pos, begin - pos));
    // Inside an SQL body the tokens of request values stay for the SQL tag.
    std::vector<std::pair<std::string, std::string>> kept;
    const std::string body = SubstituteMarked(Ctx, global, page, Text.substr(begin, end - begin), kept);
    for (std::size_t i = 0; i < body.size(); ++i) {
      std::size_t index, next;
      if (body[i] == kMark && ReadMark(body, i, kept.size(), index, next)) {
        out += "@" + kept[index].first;
        i = next - 1;
      } else {
        out += body[i];
      }
    }
    pos = end;
  }
  out += SubstituteParams(global, page, Text.substr(pos));
  return out;
}

bool SubstituteSql(const TPageContext& Ctx, std::string_view Sql, std::string& Out) {
  if (Ctx.Request.RequestValues.empty() || Sql.find('@') == std::string_view::npos) {
    Out = SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, Sql);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  const std::string marked = SubstituteMarked(Ctx, Ctx.GlobalParams, Ctx.PageParams, Sql, kept);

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

bool SqlTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
            std::string_view TagName) {
  const std::string attrs =
      SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, GetOpenTagText(TagStart, Text, TagName));
  // No element of this name to remove (a tab after the name): the dispatcher passes the tag
  // over; running it would insert its rows before the same tag again and again.
  if (FindTagElement(TagName, Text).Start == 0) return false;
  std::string body = ExtractTagBody(TagName, Text, true);
  ParseParamList(GetAttr("params", attrs), Ctx.PageParams, false, ';');

  if (body.empty()) {
    const std::string src = GetAttr("src", attrs);
    if (!src.empty()) {
      const std::string path = ResolvePageFile(Dir, src, Ctx.Request);
      if (!path.empty()) body = ReadPageFile(path);
    }
  }
  if (!body.empty()) {
    std::string sql;
    // A request value that cannot be written safely: nothing is sent and nothing inserted.
    if (!SubstituteSql(Ctx, body, sql)) return true;
    body = std::move(sql);
    // Every IF of the SQL text is decided before the SQL is sent.
    while (ProcessFirstTag("", body, "if", Ctx)) {
    }
  }

  const std::string connect = GetAttr("connect", attrs);
  const std::string rowdest = GetAttr("rowdest", attrs);
  // No rowdest names the folder itself, which is no file: an empty template.
  const std::string rowDestPath = rowdest.empty() ? std::string() : ResolvePageFile(Dir, rowdest, Ctx.Request);
  const std::string window = GetAttr("page", attrs);
  // Each number is passed on as its lower 16 bits; text that is no number counts as 0.
  auto number = [&](int n) {
    const std::string item = GetItem(window, n, ';');
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    if (ec != std::errc() || end != item.data() + item.size()) v = 0;
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFF);
  };
  Text = InsertLibraryRows(std::move(Text), connect, body, TagStart, Ctx, rowDestPath, "", number(1),
                           number(2));
  return true;
}

std::string InsertLibraryRows(std::string Text, std::string_view Connect, const std::string& Sql,
                              std::size_t InsertPos, const TPageContext& Ctx,
                              const std::string& RowDestPath, std::string_view TemplateText,
                              std::uint16_t Page, std::uint16_t PageSize) {
  const std::string libName = GetKeyedItem("dblib", Connect, ',', ':');
  const std::string database = GetKeyedItem("sid", Connect, ',', ':');
  const std::string user = GetKeyedItem("u", Connect, ',', ':');
  const std::string password = GetKeyedItem("p", Connect, ',', ':');

  std::string rowTemplate = RowDestPath.empty() ? std::string(TemplateText) : ReadPageFile(RowDestPath);
  rowTemplate = StripBlocks(std::move(rowTemplate), "<!--", "-->");

  const TDbLibFuncs* funcs = Ctx.Request.DbLibs ? Ctx.Request.DbLibs->GetDbFunctions(libName) : nullptr;
  if (!funcs || !funcs->GetHtmlRows) return Text;
  // The rows' field values are data: whatever they spell is shown, never run as a tag.
  const TReplyGuard guard(Ctx.Request.TagLibs);
  const std::string markedTemplate = guard.MarkTemplate(rowTemplate);
  const char* reply = funcs->GetHtmlRows(database.c_str(), user.c_str(), password.c_str(), Sql.c_str(),
                                         markedTemplate.c_str(), Page, PageSize);
  // Tokens the library left (no field of the row) are replaced here.
  const std::string rows =
      SubstitutePage(Ctx, guard.Restore(reply ? std::string_view(reply) : std::string_view()));
  Text.insert(std::min(InsertPos > 0 ? InsertPos - 1 : 0, Text.size()), rows);
  return Text;
}

}  // namespace tessera
