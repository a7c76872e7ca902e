// DBACTION: the checks of the posted values, field values by type, the three lists and the ":"
// placeholders of the statement, and the outcome as page parameters.
#include "pages/DbActionTag.h"

#include <charconv>

#include "pages/RequestParams.h"
#include "pages/SqlTags.h"
#include "pages/sdb2thtml.h"
#include "pages/sdb_job.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

// The whole text must be a number: "2" gives 2, while "2x", an empty text or an overflowing number
// gives 0.
int Charcode(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// A text value as an SQL literal. The style decides only how the literal is spelled: 0 and 2
// spell the quotes with chr(), joined by "+" or "||"; every other style doubles a single quote,
// the standard spelling. The stored text is the typed one in all of them.
std::string TextLiteral(int charcode, std::string_view value) {
  if (charcode == 0 || charcode == 2) return "'" + EscapeChars(charcode, value, QuoteChars) + "'";
  return "'" + DoubleQuotes(value) + "'";
}

// Whether the statement takes the posted fields at all: a statement without the lists (a
// delete) is not kept from running by a stored value that no longer passes.
bool TakesFieldLists(std::string_view statement) {
  const std::string upper = UpperCp1251(statement);
  return upper.find("@NAMES") != std::string::npos || upper.find("@VALUES") != std::string::npos;
}

// An entry of the name in both lists, an empty one too, so that the page's token always takes
// it: a request value of the same name must not stand in for it.
void SetOutcome(TPageContext& Ctx, std::string_view name, const std::string& value) {
  for (TParamList* list : {&Ctx.GlobalParams, &Ctx.PageParams}) {
    while (const auto at = list->Find(name)) list->Delete(*at);
    list->Append(std::string(name) + "=" + value, TOrigin::Page);
  }
}

}  // namespace

TActionStatement BuildActionStatement(const std::string& Dir, const TParamList& Posted,
                                      const TRequestRecord& Request, TCharset Charset) {
  TActionStatement out;
  TSDB_Parser sdb(ResolveDescriptionPath(Dir, TypedValue(Posted, "dbaction_src", Request)));
  if (sdb.Opened) sdb.Load();
  const std::string mode = TypedValue(Posted, "dbaction_mode", Request);
  const int charcode = Charcode(TypedValue(Posted, "dbaction_charcode", Request));

  TTreeResult r;
  std::string statement;
  for (int i = 0; sdb.Find(i, {"sql", "q"}, r); ++i) {
    if (TSDB_Parser::TreeValue(r, "id") == mode) {
      statement = TSDB_Parser::TreeValue(r, "text");
      break;
    }
  }
  const bool checked = TakesFieldLists(statement);

  std::string names, values, pairs;
  std::vector<TPlaceholder> holders;
  for (int i = 0; sdb.Find(i, {"fields", "f"}, r); ++i) {
    TFieldRule rule;
    rule.Name = TSDB_Parser::TreeValue(r, "name");
    rule.Caption = TSDB_Parser::TreeValue(r, "caption");
    rule.MaxLen = TSDB_Parser::TreeValue(r, "maxlen");
    rule.Kind = FieldKind(TSDB_Parser::TreeValue(r, "type"));
    rule.Required = TSDB_Parser::TreeValue(r, "isnull") == "NOT NULL";
    const bool listed = TSDB_Parser::TreeValue(r, "ext") != "H";
    const std::string posted = TypedValue(Posted, "v_" + rule.Name, Request);
    const std::string old = TypedValue(Posted, "v_old_" + rule.Name, Request);
    if (posted.find('\0') != std::string::npos || old.find('\0') != std::string::npos) out.Unsafe = true;

    std::string value;
    if (posted.empty()) {
      value = "null";  // no value, which a text of no letters, or 0, is not
    } else if (rule.Kind == fkString || rule.Kind == fkText) {
      value = TextLiteral(charcode, posted);
    } else if (rule.Kind == fkNumber) {
      // One that is no number is refused below, or left out by a statement without the lists.
      value = CommaToDot(posted);
      if (!IsSqlNumber(value)) value = "null";
    } else if (rule.Kind == fkDate) {
      const std::string day = DayMonthYear(posted);
      value = day.empty() ? "null" : "to_date('" + day + "','dd-mm-yyyy')";
    } else {
      value = "null";
    }
    if (listed) {
      names = JoinNonEmpty(names, rule.Name, ",");
      values = JoinNonEmpty(values, value, ",");
      pairs = JoinNonEmpty(pairs, rule.Name + "=" + value, ",");
      if (checked) {
        const TFieldFault fault = CheckFieldValue(rule, posted, Charset);
        if (fault != TFieldFault::None) out.Faults.emplace_back(out.Rules.size(), fault);
      }
    }
    holders.push_back({":" + rule.Name, old, std::string::npos, true});
    out.Rules.push_back(std::move(rule));
  }
  holders.push_back({"@names", names, 1, false});
  holders.push_back({"@values", values, 1, false});
  holders.push_back({"@names_values", pairs, 1, false});
  if (!FillStatement(statement, holders, out.Sql)) out.Unsafe = true;
  return out;
}

bool DbActionTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
                 std::string_view TagName) {
  const std::string tag = CutOpenTag(TagName, Text, TagStart);
  const TRequestRecord& request = Ctx.Request.Record;
  // No form posted at all is no form for an empty id either.
  if (!Ctx.GlobalParams.Find("dbaction_id") ||
      GetAttr("id", tag) != TypedValue(Ctx.GlobalParams, "dbaction_id", request)) {
    SetOutcome(Ctx, "dbaction_result", "none");
    SetOutcome(Ctx, "dbaction_rows", "");
    SetOutcome(Ctx, "dbaction_message", "");
    return true;
  }
  const TCharset charset = Ctx.Request.Run.RecordPage.Charset;
  const std::string lang = Ctx.PageParams.Find("A_LANG") ? Ctx.PageParams.Value("A_LANG") : Ctx.GlobalParams.Value("A_LANG");
  const int language = LanguageOf(lang);
  const TActionStatement action = BuildActionStatement(Dir, Ctx.GlobalParams, request, charset);

  std::string result, rows, message;
  if (action.Sql.empty()) {
    // No description, or no statement for the posted mode: nothing to run.
    result = "refused";
    message = OutcomeText(TOutcomeText::NotSaved, language, charset);
  } else if (!action.Runs()) {
    result = "refused";
    std::vector<std::pair<const TFieldRule*, TFieldFault>> faults;
    for (const auto& [index, fault] : action.Faults) faults.emplace_back(&action.Rules[index], fault);
    message = faults.empty() ? std::string(OutcomeText(TOutcomeText::NotSaved, language, charset))
                             : RefusalText(faults, language, charset);
  } else {
    TRunOutcome outcome;
    Text = InsertLibraryRows(std::move(Text), GetAttr("connect", tag), action.Sql, TagStart, Ctx, "", "", 0, 0,
                             nullptr, &outcome);
    if (outcome.Failed) {
      result = "failed";
      message = outcome.Message;
    } else if (outcome.Rows == 0) {
      result = "unchanged";  // an update or delete of a record that is gone
      rows = "0";
      message = OutcomeText(TOutcomeText::NoSuchRecord, language, charset);
    } else {
      result = "done";
      if (outcome.Rows > 0) rows = std::to_string(outcome.Rows);
    }
  }
  SetOutcome(Ctx, "dbaction_result", result);
  SetOutcome(Ctx, "dbaction_rows", rows);
  SetOutcome(Ctx, "dbaction_message", HtmlEscape(message));
  return true;
}

}  // namespace tessera
