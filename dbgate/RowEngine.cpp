// BuildRows: statements, page window, row rendering and the two error blocks.
#include "dbgate/RowEngine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "dbgate/CommonLibDb.h"
#include "dbgate/GateIni.h"
#include "dbgate/Interruption.h"
#include "dbgate/SessionPool.h"
#include "parser/HtmlContext.h"
#include "parser/ParserFuncs.h"
#include "parser/ThreadMemo.h"
#include "plugins/TesseraPlugin.h"

namespace tessera::dbgate {
namespace {

// "Ошибка базы данных<br> причина:" and the statement block's words, in code page 1251.
const TOwnText kDbError("\xCE\xF8\xE8\xE1\xEA\xE0 \xE1\xE0\xE7\xFB \xE4\xE0\xED\xED\xFB\xF5<br>");
const TOwnText kReason(" \xEF\xF0\xE8\xF7\xE8\xED\xE0:");
const TOwnText kLine(" \xD1\xF2\xF0\xEE\xEA\xE0:");
const TOwnText kColumn(" \xEA\xEE\xEB\xEE\xED\xEA\xE0:");
constexpr std::string_view kBlockOpen = "<h2><font color=\"red\">";
constexpr std::string_view kBlockClose = "</font></h2>";

std::atomic<TCharset> siteCharset{TCharset::Cp1251};
thread_local std::uint64_t errorBlocks = 0;
thread_local TCallOutcome lastOutcome;

// A database error the call met: its count of changed rows is no longer known.
void NoteError(const TDbError& e) {
  lastOutcome.RowsChanged = -1;
  lastOutcome.Message = e.what();
}

std::string LogonErrorBlock(const TDbError& e, TCharset charset) {
  ++errorBlocks;
  NoteError(e);
  std::string s(kBlockOpen);
  // The message can quote the statement, and so request values: it is shown as text.
  s.append(kDbError.In(charset)).append(kReason.In(charset)).append(HtmlEscaped(e.what())).append(kBlockClose);
  return s;
}

std::string StatementErrorBlock(const TDbError& e, TCharset charset) {
  ++errorBlocks;
  NoteError(e);
  std::string s(kBlockOpen);
  s.append(kDbError.In(charset))
      .append(kLine.In(charset))
      .append(std::to_string(e.Line))
      .append(kColumn.In(charset))
      .append(std::to_string(e.Column))
      .append("<br>")
      .append(kReason.In(charset))
      .append(HtmlEscaped(e.what()))
      .append(kBlockClose);
  return s;
}

// Where a field placeholder may end (besides the end of the row): the toolkit's word ends and
// the characters that follow a value in markup and SQL.
constexpr TCharSet kFieldEnds = WordEndChars.With("\"%'(*+,-.<>");

// A field of the statement being rendered: its name, its placeholder "@" + NAME (ASCII upper
// case) and the placeholder's raw form "@!" + NAME, made once per statement rather than once per
// row.
struct TFieldName {
  std::string Name, Token, RawToken;
};

// Every placeholder of the field, left to right; the search goes on after each inserted value,
// so a value is never searched for the same placeholder. With `escape`, the value is written
// for the place of the row where each placeholder stands (the row's text before it decides).
void FillField(std::string& row, const std::string& token, std::string_view value, bool escape = false) {
  THtmlScanner html;
  std::size_t fed = 0, pos = 0;
  std::string escaped;
  while ((pos = row.find(token, pos)) != std::string::npos) {
    const std::size_t end = pos + token.size();
    if (end < row.size() && !kFieldEnds.Has(row[end])) {
      ++pos;
      continue;
    }
    std::string_view written = value;
    if (escape) {
      html.Feed(std::string_view(row).substr(fed, pos - fed));
      escaped.clear();
      AppendEscaped(html.Context(), value, escaped);
      html.SkipValue();
      written = escaped;
    }
    row.replace(pos, token.size(), written);
    pos += written.size();
    fed = pos;
  }
}

// A row template made ready once per statement: the text cut at the places where FillField puts
// each field's value, found by filling the template with stand-ins ("\x01" index "\x01") for the
// values. A row whose values hold no "@" is then its pieces and values in turn, exactly as
// FillField fills it, as long as no placeholder stands right before a value, where a value's
// first letters could complete it or end it. So a template whose pieces before a value hold an
// "@" (or whose text or names hold the stand-in byte) is filled by FillField for every row.
// A slot's value is written for the place where it stands in the template (its HTML context),
// found once for the template: contexts move over a value by AfterValue alone, never by what the
// value holds.
struct TRowPlan {
  bool Usable = false;
  std::vector<std::string> Pieces;  // one more than Slots
  std::vector<std::size_t> Slots;   // the field whose value goes between two pieces
  std::vector<unsigned char> Raw;   // the slot is a raw placeholder: its value goes in as it is
  std::vector<THtmlContext> Contexts;
  // The context needs only the five characters of HTML text escaped, and only when they are there.
  std::vector<unsigned char> HtmlText;
  bool AllHtmlText = true;          // every slot is raw or HtmlText
  std::size_t PiecesLength = 0;     // of all pieces together
};

// Contexts in which a value is written as HTML text is (AppendHtmlEscaped).
bool IsHtmlTextContext(const THtmlContext& c) {
  if (c.EndTagPending) return false;
  switch (c.State) {
    case THtmlState::Text:
    case THtmlState::RcData:
    case THtmlState::BogusComment:
      return true;
    case THtmlState::Attr:
      return c.AttrKind == THtmlAttr::Normal && c.Delim != THtmlDelim::Space;
    default:
      return false;
  }
}

TRowPlan PlanRow(const std::string& tmpl, const std::vector<TFieldName>& names) {
  TRowPlan plan;
  if (tmpl.find('\x01') != std::string::npos) return plan;
  std::string row = tmpl;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].Token.find('\x01') != std::string::npos) return plan;
    FillField(row, names[i].RawToken, "\x01" + std::to_string(i) + "!\x01");
    FillField(row, names[i].Token, "\x01" + std::to_string(i) + "\x01");
  }
  std::size_t from = 0;
  for (std::size_t at; (at = row.find('\x01', from)) != std::string::npos;) {
    const std::size_t close = row.find('\x01', at + 1);
    std::string piece = row.substr(from, at - from);
    if (piece.find('@') != std::string::npos) return plan;
    plan.Pieces.push_back(std::move(piece));
    const std::string slot = row.substr(at + 1, close - at - 1);
    plan.Slots.push_back(std::stoul(slot));
    plan.Raw.push_back(slot.back() == '!');
    from = close + 1;
  }
  plan.Pieces.push_back(row.substr(from));
  THtmlScanner html;
  for (std::size_t k = 0; k < plan.Slots.size(); ++k) {
    html.Feed(plan.Pieces[k]);
    plan.Contexts.push_back(html.Context());
    plan.HtmlText.push_back(IsHtmlTextContext(html.Context()));
    if (!plan.Raw[k] && !plan.HtmlText[k]) plan.AllHtmlText = false;
    html.SkipValue();
  }
  for (const std::string& piece : plan.Pieces) plan.PiecesLength += piece.size();
  plan.Usable = true;
  return plan;
}

// The key of a row plan: the template and the field tokens, compared without copying either.
struct TPlanKey {
  std::string Template;
  std::vector<std::string> Tokens;
};
struct TPlanKeyView {
  const std::string& Template;
  const std::vector<TFieldName>& Names;
  operator TPlanKey() const {
    TPlanKey key{Template, {}};
    for (const TFieldName& name : Names) key.Tokens.push_back(name.Token);
    return key;
  }
};
bool operator==(const TPlanKey& kept, const TPlanKeyView& asked) {
  return kept.Template == asked.Template && kept.Tokens.size() == asked.Names.size() &&
         std::equal(asked.Names.begin(), asked.Names.end(), kept.Tokens.begin(),
                    [](const TFieldName& name, const std::string& token) { return name.Token == token; });
}

// PlanRow of the last statement rendered on this thread: a page asks for the same rows through
// the same template again and again.
const TRowPlan& CachedPlan(const std::string& tmpl, const std::vector<TFieldName>& names) {
  thread_local TThreadMemo<TPlanKey, TRowPlan> memo;
  return memo.Get(TPlanKeyView{tmpl, names}, [&] { return PlanRow(tmpl, names); });
}

// The target of the last call on this thread, resolved again when the database text or the
// reading of dbgate.ini changes: a page calls with the same database again and again.
TTarget CachedTarget(const std::string& database, const std::shared_ptr<const TGateSettings>& settings,
                     const std::string& programFolder) {
  // The settings are held in the key, so that their address is not reused.
  using TKey = std::tuple<std::string, std::shared_ptr<const TGateSettings>>;
  thread_local TThreadMemo<TKey, TTarget> memo;
  return memo.Get(std::tie(database, settings), [&] { return ResolveTarget(database, *settings, programFolder); });
}

// What a statement's rows reuse from one row to the next: the field names and placeholders and
// the row plan (made once per statement rather than once per row) and the buffers a row is
// built in.
struct TRowState {
  std::vector<TFieldName> Names;
  // The thread's cached plan of this statement's template (CachedPlan), valid while the
  // statement is rendered: no other statement's plan is made meanwhile.
  const TRowPlan* Plan = nullptr;
  std::vector<std::string_view> Values;  // the row's values before they are escaped
  std::vector<std::string> Texts;        // a value copied, or changed here, per field
  std::vector<unsigned char> Markup;     // the value holds a byte HTML text escapes
  std::vector<unsigned char> Constant;   // the value is the library's own ("&nbsp;"): as it is
  std::vector<std::string> Escaped;      // a slot's value written for its context
  std::vector<std::string_view> Written;  // per slot: its value as it goes into the row
  std::vector<TDataSet::TNumberText> Numbers;
  std::string Row;
};

// The bytes of a value that RenderRow looks at: "," "@" and those HTML text escapes.
constexpr std::array<bool, 256> kValueSpecial = [] {
  std::array<bool, 256> table{};
  for (const unsigned char c : {',', '@', '"', '\'', '&', '<', '>', '\0'}) table[c] = true;
  return table;
}();

// Appends the pieces of `plan` with written(k) in slot k. The row's length first, so that `out`
// grows once per row and each part is one copy.
template <typename TWritten>
void PutRow(const TRowPlan& plan, const TWritten& written, std::string& out) {
  std::size_t length = plan.PiecesLength;
  for (std::size_t k = 0; k < plan.Slots.size(); ++k) length += written(k).size();
  const std::size_t at = out.size();
  out.resize(at + length);
  char* o = out.data() + at;
  const auto put = [&o](std::string_view part) {
    std::memcpy(o, part.data(), part.size());
    o += part.size();
  };
  put(plan.Pieces[0]);
  for (std::size_t k = 0; k < plan.Slots.size(); ++k) {
    put(written(k));
    put(plan.Pieces[k + 1]);
  }
}

// Each slot's value as it goes into a row that needs escaping: as it is where the slot is raw,
// the value the library's own or free of markup in a place of HTML text; else escaped for its
// context.
[[gnu::noinline]] void WriteSlots(const TRowPlan& plan, TRowState& state) {
  for (std::size_t k = 0; k < plan.Slots.size(); ++k) {
    const std::size_t field = plan.Slots[k];
    if (plan.Raw[k] || state.Constant[field] || (plan.HtmlText[k] && !state.Markup[field])) {
      state.Written[k] = state.Values[field];
      continue;
    }
    std::string& escaped = state.Escaped[k];
    escaped.clear();
    AppendEscaped(plan.Contexts[k], state.Values[field], escaped);
    state.Written[k] = escaped;
  }
}

[[gnu::always_inline]] inline void RenderRow(TBuildMode mode, const TDataSet& data, const std::string& tmpl,
                                             TRowState& state,
               std::string& out) {
  const int fields = data.FieldCount();
  std::vector<TFieldName>& names = state.Names;
  if (names.size() != static_cast<std::size_t>(fields)) {
    names.clear();
    for (int i = 0; i < fields; ++i) {
      std::string name = data.FieldName(i);
      const std::string upper = UpperAscii(name);
      names.push_back({name, "@" + upper, std::string(RawTokenPrefix) + upper});
    }
    if (mode == HtmlRows) state.Plan = &CachedPlan(tmpl, names);
    state.Values.resize(names.size());
    state.Texts.resize(names.size());
    state.Markup.resize(names.size());
    state.Constant.resize(names.size());
    const std::size_t slots = state.Plan ? state.Plan->Slots.size() : 0;
    state.Escaped.resize(slots);
    state.Written.resize(slots);
    state.Numbers.resize(names.size());
  }
  bool anyAt = false, anyMarkup = false;
  for (int i = 0; i < fields; ++i) {
    const auto f = static_cast<std::size_t>(i);
    std::string_view& value = state.Values[f];
    std::string& text = state.Texts[f];
    const bool numeric = data.FieldView(i, state.Numbers[f], text, value);
    // One look at each byte: whether commas, quotes or "@" are there. Most bytes are none of
    // them: one table look-up passes them. A number the back end wrote holds none.
    bool comma = false, markup = false;
    if (value.data() != state.Numbers[f].data()) {
      for (const char c : value) {
        if (!kValueSpecial[static_cast<unsigned char>(c)]) continue;
        if (c == ',') comma = true;
        else if (c == '@') anyAt = true;
        else markup = true;
      }
    }
    if (comma && numeric) {  // CommaToDot
      if (value.data() != text.data()) text.assign(value);
      for (char& c : text)
        if (c == ',') c = '.';
      value = text;
    }
    state.Constant[f] = false;
    if (value.empty()) {
      if (numeric) value = "0";
      else if (mode == HtmlRows) {
        value = "&nbsp;";
        state.Constant[f] = true;
      }
    }
    state.Markup[f] = markup;
    anyMarkup |= markup;
  }
  if (mode == RowData) {
    out += tmpl;
    for (int i = 0; i < fields; ++i)
      out.append(names[static_cast<std::size_t>(i)].Name)
          .append(" ")
          .append(state.Values[static_cast<std::size_t>(i)])
          .push_back(TESSERA_ROW_DATA_SEPARATOR);
    return;
  }
  if (state.Plan && state.Plan->Usable && !anyAt) {
    const TRowPlan& plan = *state.Plan;
    // Most rows need no escaping: every placeholder stands in HTML text and no value holds a
    // byte that HTML text escapes.
    if (plan.AllHtmlText && !anyMarkup) {
      PutRow(plan, [&](std::size_t k) { return state.Values[plan.Slots[k]]; }, out);
    } else {
      WriteSlots(plan, state);
      PutRow(plan, [&](std::size_t k) { return state.Written[k]; }, out);
    }
    return;
  }
  // Columns in order, each value searched by the placeholders of the columns after it.
  std::string& row = state.Row;
  row.assign(tmpl);
  for (std::size_t i = 0; i < names.size(); ++i) {
    FillField(row, names[i].RawToken, state.Values[i]);
    FillField(row, names[i].Token, state.Values[i], !state.Constant[i]);
  }
  out += row;
}

}  // namespace

std::string BuildRows(TBuildMode Mode, const std::string& Database, const std::string& User,
                      const std::string& Password, const std::string& Sql,
                      const std::string& RowTemplate, std::uint16_t Page, std::uint16_t PageSize,
                      const TGateConfig& Config) {
  std::string output;
  lastOutcome = TCallOutcome{};
  std::vector<std::string> statements;
  SplitStatements(Sql, statements);
  const TCharset charset = SiteCharset();
  try {
    const std::shared_ptr<const TGateSettings>& settings = ReadGateSettings(Config.IniFile);
    TTarget target = CachedTarget(Database, settings, Config.ProgramFolder);
    target.Charset = charset;
    std::optional<TSessionLease> session;
    try {
      if (Interrupted()) throw TDbError(InterruptedMessage);
      session.emplace(AcquireSession(target, User, Password, settings->SessionsKept(target.Backend)));
    } catch (const TDbError& e) {
      return LogonErrorBlock(e, charset);
    }
    // Both declared after the session so they end before it is reset or logged off.
    auto running = std::make_unique<TRunningCall>(**session);
    std::unique_ptr<TDataSet> data = (*session)->CreateDataSet();
    for (const std::string& statement : statements) {
      if (Interrupted()) {
        output = StatementErrorBlock(TDbError(InterruptedMessage), charset);
        break;
      }
      data->Close();
      data->SetSql(Trim(statement));
      // The window's rows and the one after it, which ends the fetching.
      data->SetRowsWanted(PageSize == 0 ? 0
                                        : std::uint32_t{static_cast<std::uint16_t>(Page * PageSize + PageSize)} + 1);
      try {
        data->Open();
      } catch (const TDbError& e) {
        output = StatementErrorBlock(e, charset);  // replaces everything collected so far
        continue;
      }
      if (lastOutcome.RowsChanged >= 0) {
        const std::int64_t changed = data->RowsChanged();
        lastOutcome.RowsChanged = changed < 0 ? -1 : lastOutcome.RowsChanged + changed;
      }
      if (!data->IsOpen()) continue;
      std::string rows;
      TRowState state;
      try {
        std::uint16_t row = 0;
        for (bool done = false; !done;) {
          if (!data->Eof()) {
            ++row;
            if (RowInPage(row, Page, PageSize) == 0) RenderRow(Mode, *data, RowTemplate, state, rows);
          }
          if (RowInPage(row, Page, PageSize) == 1) done = true;
          // The row after the window is the last one fetched: no move past it.
          if (!done && !data->Eof()) data->Next();
          if (data->Eof()) done = true;
        }
      } catch (const TDbError&) {
        continue;  // this statement contributes nothing
      }
      if (output.empty()) output = std::move(rows);
      else output += rows;
    }
    data.reset();
    running.reset();
    // The call ended normally: its changes last. What is left open on any other path is
    // rolled back when the session is reset or logged off.
    try {
      (*session)->Commit();
    } catch (const TDbError& e) {
      output = StatementErrorBlock(e, charset);
    }
  } catch (...) {
    // Anything that is no database error ends the run with what was collected.
    lastOutcome.RowsChanged = -1;
  }
  return output;
}

const TCallOutcome& ThreadLastOutcome() { return lastOutcome; }

std::uint64_t ThreadErrorBlocks() { return errorBlocks; }

void SetSiteCharset(TCharset charset) { siteCharset = charset; }

TCharset SiteCharset() { return siteCharset.load(); }

bool CanLogOn(const std::string& Database, const std::string& User, const std::string& Password,
              const TGateConfig& Config) {
  try {
    if (Interrupted()) return false;
    const std::shared_ptr<const TGateSettings> settings = ReadGateSettings(Config.IniFile);
    // Always a new logon, so that a password changed since is noticed; the session is then
    // kept like any other.
    TTarget target = ResolveTarget(Database, *settings, Config.ProgramFolder);
    target.Charset = SiteCharset();
    const TSessionLease session = AcquireSession(target, User, Password, settings->SessionsKept(target.Backend), true);
    return session->Connected();
  } catch (...) {
    return false;
  }
}

}  // namespace tessera::dbgate
