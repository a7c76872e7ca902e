// DBACTION: field values by type, the three lists and the ":" placeholders of the statement.
#include "pages/DbActionTag.h"

#include <charconv>
#include <vector>

#include "pages/SqlTags.h"
#include "pages/sdb2thtml.h"
#include "pages/sdb_job.h"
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

}  // namespace

// Picks the statement whose id is the posted mode, turns each described field into an SQL literal
// by its type, and fills the statement's placeholders. Sql may be run only when the result is
// true.
bool BuildActionStatement(const std::string& Dir, const TParamList& Posted, std::string& Sql) {
  Sql.clear();
  TSDB_Parser sdb(ResolveDescriptionPath(Dir, Posted.Value("dbaction_src")));
  if (sdb.Opened) sdb.Load();
  const std::string mode = Posted.Value("dbaction_mode");
  // EscapeChars percent-encodes for any style but 0 and 2, so no quote ever passes unchanged.
  const int charcode = Charcode(Posted.Value("dbaction_charcode"));

  TTreeResult r;
  std::string statement;
  for (int i = 0; sdb.Find(i, {"sql", "q"}, r); ++i) {
    if (TSDB_Parser::TreeValue(r, "id") == mode) {
      statement = TSDB_Parser::TreeValue(r, "text");
      break;
    }
  }

  bool ok = true;
  std::string names, values, pairs;
  std::vector<TPlaceholder> holders;
  for (int i = 0; sdb.Find(i, {"fields", "f"}, r); ++i) {
    const std::string name = TSDB_Parser::TreeValue(r, "name");
    const std::string type = TSDB_Parser::TreeValue(r, "type");
    const std::string ext = TSDB_Parser::TreeValue(r, "ext");
    const std::string posted = Posted.Value("v_" + name);
    std::string value;
    if (type == "S" || type == "T") {
      value = "'" + EscapeChars(charcode, DecodeQuotes(posted), QuoteChars) + "'";
    } else if (type == "N") {
      // An empty number counts as 0. A value that fails the check does not stop the loop, but
      // makes the final result false.
      value = posted.empty() ? "0" : CommaToDot(posted);
      if (!IsSqlNumber(value)) ok = false;
    } else if (type == "D") {
      value = "to_date('" + DoubleQuotes(posted) + "','dd-mm-yyyy')";
    } else {
      // A field of any other type is written as null, whatever was posted.
      value = "null";
    }
    // "H" fields are shown but not edited, so they stay out of the lists. With ID as "H", NAME of
    // type S posted as Ann and AGE of type N as 30, pairs becomes NAME='Ann',AGE=30.
    if (ext != "H") {
      names = JoinNonEmpty(names, name, ",");
      values = JoinNonEmpty(values, value, ",");
      pairs = JoinNonEmpty(pairs, name + "=" + value, ",");
    }
    // The ":" placeholder takes the value the record had when DBFORM read it, not the newly posted
    // one, so a condition still finds the row after its key is edited. "H" fields get one too.
    holders.push_back({":" + name, Posted.Value("v_old_" + name), std::string::npos, true});
  }
  holders.push_back({"@names", names, 1, false});
  holders.push_back({"@values", values, 1, false});
  holders.push_back({"@names_values", pairs, 1, false});
  if (!FillStatement(statement, holders, Sql)) ok = false;
  return ok;
}

bool DbActionTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
                 std::string_view TagName) {
  // The tag is cut before any check, so each early return leaves the page without it.
  const std::string tag = CutOpenTag(TagName, Text, TagStart);
  if (GetAttr("id", tag) != Ctx.GlobalParams.Value("dbaction_id")) return true;
  std::string sql;
  // A rejected value runs nothing and leaves no message in the page.
  if (!BuildActionStatement(Dir, Ctx.GlobalParams, sql)) return true;
  Text = InsertLibraryRows(std::move(Text), GetAttr("connect", tag), sql, TagStart, Ctx, "", "", 0, 0);
  return true;
}

}  // namespace tessera
