// Record entry pages: the dialog form, the record read through getRowData, and the statement
// run with the posted values.
#include "pages/RecordPage.h"

#include <exception>
#include <vector>

#include "pages/LibraryReply.h"
#include "pages/ScenaryParser.h"
#include "pages/sdb2thtml.h"
#include "pages/sdb_job.h"
#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"

namespace tessera {
namespace {

// S: the script that refuses a form whose required fields are empty. The message is
// "Пожалуйста, заполните все обязательные поля." in code page 1251.
const TOwnText kCheckScript(
    "<script type=\"text/javascript\">"
    "function fnCheckFields(form_obj)"
    "{ var error_msg = \"\xCF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, \xE7\xE0\xEF\xEE\xEB\xED\xE8\xF2\xE5 "
    "\xE2\xF1\xE5 \xEE\xE1\xFF\xE7\xE0\xF2\xE5\xEB\xFC\xED\xFB\xE5 \xEF\xEE\xEB\xFF.\";"
    "var is_error = false;"
    "for (var i = 0; form_obj_elem = form_obj.elements[i]; i++)"
    "if (form_obj_elem.type == \"textarea\" || form_obj_elem.type == \"text\")"
    "if (form_obj_elem.getAttribute(\"required\") && !form_obj_elem.value)"
    "\tis_error = true;"
    "if (is_error) alert(error_msg);"
    "return !is_error;"
    "}</script>");

std::string Hidden(std::string_view name, std::string_view value) {
  std::string out = "<input type=\"hidden\" name=\"";
  out.append(name).append("\" value=\"").append(value).append("\">");
  return out;
}

// A value written into the form, as text or as a double-quoted attribute value: escaped once,
// here (a "'" is the same character in both places and stays).
std::string FormValue(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "&#xFFFD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Closing(int language, int op, TCharset charset) {
  return std::string("<tr><td colspan=\"2\">") + "<input type=\"submit\" name=\"submit\" accesskey=\"0\" value=\"" +
         std::string(OperationCaption(language, op, charset)) + "\" class=\"input\">" + "</td></tr>" +
         "</table></fieldset></form><a href=\"javascript:window.close();\">close window</a>";
}

std::string Statement(const TSDB_Parser& sdb, std::string_view id) {
  TTreeResult r;
  for (int i = 0; sdb.Find(i, {"sql", "q"}, r); ++i)
    if (TSDB_Parser::TreeValue(r, "id") == id) return TSDB_Parser::TreeValue(r, "text");
  return {};
}

// The key rule: each ":" takes the "KEY_FIELDS" value of the word after it, written into the
// first ":" + that word in capitals at or after it; only capital placeholders let the scan go
// on. False when a value fails the check of AppendOutsideValue.
bool FillKeys(std::string& sql, const TParamList& keys) {
  bool ok = true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t colon = sql.find(':', pos);
    if (colon == std::string::npos) break;
    const std::string word = WordAfterChar(':', std::string_view(sql).substr(colon));
    const std::string target = ":" + UpperAscii(word);
    const std::size_t at = sql.find(target, colon);
    if (at == std::string::npos) break;
    std::string head = sql.substr(0, at);
    if (!AppendOutsideValue(head, keys.Value(word))) ok = false;
    const std::size_t next = head.size();
    sql = head + sql.substr(at + target.size());
    if (word != UpperAscii(word)) break;
    pos = next;
  }
  return ok;
}

// The reply of getRowData: items ended by byte 1, each a name, a space and a value.
TParamList SplitRowData(std::string_view reply) {
  TParamList values;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    std::size_t end = reply.find('\x01', pos);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view item = reply.substr(pos, end - pos);
    const std::size_t space = item.find(' ');
    if (space == std::string_view::npos) values.Append("=" + std::string(item));
    else values.Append(std::string(item.substr(0, space)) + "=" + std::string(item.substr(space + 1)));
    pos = end + 1;
  }
  return values;
}

struct TField {
  std::string Name, Caption, MaxLen, Ext, Parent;
  TFieldKind Kind = fkNone;
  bool Required = false;
};

std::vector<TField> ReadFields(const TSDB_Parser& sdb) {
  std::vector<TField> fields;
  TTreeResult r;
  for (int i = 0; sdb.Find(i, {"fields", "f"}, r); ++i) {
    TField f;
    f.Name = TSDB_Parser::TreeValue(r, "name");
    f.Caption = TSDB_Parser::TreeValue(r, "caption");
    f.MaxLen = TSDB_Parser::TreeValue(r, "maxlen");
    f.Ext = TSDB_Parser::TreeValue(r, "ext");
    f.Parent = TSDB_Parser::TreeValue(r, "parent");
    f.Kind = FieldKind(TSDB_Parser::TreeValue(r, "type"));
    f.Required = TSDB_Parser::TreeValue(r, "isnull") == "NOT NULL";
    fields.push_back(std::move(f));
  }
  return fields;
}

std::string FormPage(const TSDB_Parser& sdb, const std::string& relPath,
                     const std::string& modeText, const TParamList& in, const TDbLibFuncs* gate,
                     const TRecordPageSettings& settings, const TTagLibList*, int op,
                     int statementNo, int language) {
  TTreeResult r;
  sdb.Find(statementNo - 1, {"form", "caption"}, r);
  const std::string legend = TSDB_Parser::TreeValue(r, "text");

  std::string out(kCheckScript.In(settings.Charset));
  // The dialog is not closed here: a window closed while its form is being sent drops the
  // request in current browsers, and the entry would be lost. The page the form goes to
  // closes the dialog once the statement has run.
  out += "<form id=\"Add\" action=\"query.thtml\" method=\"GET\" onsubmit=\"return fnCheckFields(this);\">";
  out += "<fieldset><legend>" + legend + "</legend>" + "<table>";

  const bool readsRecord = op == opUpdate || op == opDelete || op == opInsertBy;
  try {
    TParamList row;
    if (readsRecord) {
      std::string sql = Statement(sdb, "0");
      TParamList keys;
      ParseParamList(in.Value("KEY_FIELDS"), keys, false, ';');
      if (FillKeys(sql, keys) && gate && gate->GetRowData) {
        const char* reply = gate->GetRowData(settings.Database.c_str(), settings.User.c_str(),
                                             settings.Password.c_str(), sql.c_str(), "", 0, 0);
        // The record's values are data: FormValue writes them as text, never as a tag.
        row = SplitRowData(reply ? std::string_view(reply) : std::string_view());
      }
    }
    // The mode as received, not one that "O_F_D" added: the form must post the operation it was
    // built for.
    out += Hidden("sdb_pattern", FormValue(relPath)) + Hidden("A_MODE", FormValue(DecodeQuotes(modeText)));
    for (const TField& f : ReadFields(sdb)) {
      const bool readOnly = op == opDelete || f.Ext == "H" || !f.Parent.empty();
      const std::string required = f.Required && !readOnly ? "required=\"required\"" : "";
      const std::string length =
          f.MaxLen.empty() ? "" : "maxlength=\"" + f.MaxLen + "\" size=\"" + f.MaxLen + "\"";
      std::string value;
      if (readsRecord || (op == opInsert && !f.Parent.empty()))
        value = FormValue(f.Parent.empty() ? row.Value(f.Name) : SqlLiteral(in.Value(f.Parent), f.Kind));
      out += "<tr><td><font class=\"input\">" + f.Caption + ":</font>" + "</td><td bgcolor=\"#F0F0F0\">";
      if (readOnly) {
        out += value;
        if (!f.Parent.empty()) out += Hidden("new_" + f.Name, value);
      } else {
        out += "<input type=\"text\" name=\"new_" + f.Name + "\" " + length + " class=\"input\" value=\"" +
               value + "\" " + required + ">";
      }
      out += RequiredMark(op != opDelete && !required.empty());
      out += Hidden("old_" + f.Name, value) + "</td></tr>";
    }
  } catch (const std::exception&) {
    if (readsRecord) out = "<b>Error in sql-query</b>";
  }
  return out + Closing(language, op, settings.Charset);
}

void ExecutePage(const TSDB_Parser& sdb, const TParamList& in, const TDbLibFuncs* gate,
                 const TRecordPageSettings& settings, int op, int statementNo) {
  const std::string statement = Statement(sdb, std::to_string(statementNo));
  bool ok = true;
  std::string names, values, pairs;
  if (op != opDelete) {
    for (const TField& f : ReadFields(sdb)) {
      if (f.Ext == "H") continue;
      const std::string posted = in.Value("new_" + f.Name);
      const std::string value = SqlLiteral(posted, f.Kind);
      // Numbers and dates go into the statement unquoted.
      if ((f.Kind == fkNumber || f.Kind == fkDate) && !posted.empty() && !IsSqlNumber(value)) ok = false;
      names = JoinNonEmpty(names, f.Name, ",");
      values = JoinNonEmpty(values, value, ",");
      pairs = JoinNonEmpty(pairs, f.Name + "=" + value, ",");
    }
  }
  std::vector<TPlaceholder> holders{{"@names", names, 1, false},
                                    {"@values", values, 1, false},
                                    {"@names_values", pairs, 1, false}};
  for (const std::string& entry : in) {
    const std::string_view name = TParamList::EntryName(entry);
    if (!name.empty()) holders.push_back({":" + std::string(name), in.Value(name), 1, true});
  }
  std::string sql;
  if (!FillStatement(statement, holders, sql)) ok = false;
  if (ok && gate && gate->GetHtmlRows)
    gate->GetHtmlRows(settings.Database.c_str(), settings.User.c_str(), settings.Password.c_str(),
                      sql.c_str(), "", 0, 0);
}

}  // namespace

std::string BuildRecordPage(const std::string& FileName, const std::string& RelPath,
                            const TParamList& In, const TDbLibList* DbLibs,
                            const TRecordPageSettings& Settings, const TTagLibList* TagLibs) {
  TParamList in = In;
  const std::string mode = in.Value("A_MODE");
  const int op = OperationKind(mode);
  const int statementNo = op == opInsertBy ? opInsert : op;
  const int language = LowerAscii(in.Value("A_LANG")) == "eng" ? 1 : 0;

  // "O_F_D": name:value items appended after every entry, so those already present win.
  const auto extraAt = in.Find("O_F_D");
  const std::string extra = in.Value("O_F_D");
  for (const std::string_view item : SplitItems(extra, ','))
    in.Append(GetItem(item, 1, ':') + "=" + GetItem(item, 2, ':'), in.Origin(*extraAt));

  TSDB_Parser sdb(FileName);
  if (sdb.Opened) sdb.Load();
  const bool execute = in.Value("IsExec") == "1";
  if (!sdb.Opened) return execute ? std::string() : Closing(language, op, Settings.Charset);

  const TDbLibFuncs* gate = DbLibs ? DbLibs->GetDbFunctions("dbgate") : nullptr;
  if (execute) {
    ExecutePage(sdb, in, gate, Settings, op, statementNo);
    return {};
  }
  return FormPage(sdb, RelPath, mode, in, gate, Settings, TagLibs, op, statementNo, language);
}

}  // namespace tessera
