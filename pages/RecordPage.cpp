// Record entry pages: the dialog form, the record read through getRowData, the checks of the
// posted values, the statement run with them and the outcome.
#include "pages/RecordPage.h"

#include <exception>
#include <vector>

#include "pages/FormChecks.h"
#include "pages/LibraryReply.h"
#include "pages/RequestParams.h"
#include "pages/ScenaryParser.h"
#include "pages/sdb2thtml.h"
#include "pages/sdb_job.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"

namespace tessera {
namespace {

// S: the script that refuses a form whose required fields are empty, its message in the
// dialog's language.
std::string CheckScript(int language, TCharset charset) {
  return std::string("<script type=\"text/javascript\">"
                     "function fnCheckFields(form_obj)"
                     "{ var error_msg = \"") +
         std::string(FillRequiredText(language, charset)) +
         "\";"
         "var is_error = false;"
         "for (var i = 0; form_obj_elem = form_obj.elements[i]; i++)"
         "if (form_obj_elem.type == \"textarea\" || form_obj_elem.type == \"text\")"
         "if (form_obj_elem.getAttribute(\"required\") && !form_obj_elem.value)"
         "\tis_error = true;"
         "if (is_error) alert(error_msg);"
         "return !is_error;"
         "}</script>";
}

std::string Hidden(std::string_view name, std::string_view value) {
  std::string out = "<input type=\"hidden\" name=\"";
  out.append(name).append("\" value=\"").append(HtmlEscape(value)).append("\">");
  return out;
}

std::string CloseLink(int language, TCharset charset) {
  return "<a href=\"javascript:window.close();\">" + std::string(CloseWindowText(language, charset)) + "</a>";
}

std::string Closing(int language, int op, TCharset charset) {
  return std::string("<tr><td colspan=\"2\">") + "<input type=\"submit\" name=\"submit\" accesskey=\"0\" value=\"" +
         std::string(OperationCaption(language, op, charset)) + "\" class=\"input\">" + "</td></tr>" +
         "</table></fieldset></form>" + CloseLink(language, charset);
}

// The last part of the page's path, as a relative address: the form posts to the page itself.
std::string SelfAddress(std::string_view relPath) {
  const std::size_t slash = relPath.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? relPath : relPath.substr(slash + 1);
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '.' || c == '_' ||
        c == '-' || c == '~') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

// The answer as a document of its own: the dialog is a window of its own.
std::string Document(const std::string& body, const std::string& title, TCharset charset) {
  return std::string("<!DOCTYPE html>\r\n<html><head><meta charset=\"") +
         (charset == TCharset::Utf8 ? "utf-8" : "windows-1251") + "\"><title>" + title + "</title></head><body>" +
         body + "</body></html>\r\n";
}

std::string OutcomeLine(const std::string& text) {
  return "<p id=\"outcome\" class=\"outcome\">" + HtmlEscape(text) + "</p>";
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
  TFieldRule Rule;
  std::string Ext, Parent;
};

std::vector<TField> ReadFields(const TSDB_Parser& sdb) {
  std::vector<TField> fields;
  TTreeResult r;
  for (int i = 0; sdb.Find(i, {"fields", "f"}, r); ++i) {
    TField f;
    f.Rule.Name = TSDB_Parser::TreeValue(r, "name");
    f.Rule.Caption = TSDB_Parser::TreeValue(r, "caption");
    f.Rule.MaxLen = TSDB_Parser::TreeValue(r, "maxlen");
    f.Rule.Kind = FieldKind(TSDB_Parser::TreeValue(r, "type"));
    f.Rule.Required = TSDB_Parser::TreeValue(r, "isnull") == "NOT NULL";
    f.Ext = TSDB_Parser::TreeValue(r, "ext");
    f.Parent = TSDB_Parser::TreeValue(r, "parent");
    fields.push_back(std::move(f));
  }
  return fields;
}

// One request of the page: what it asks for and what it has.
struct TRecordRequest {
  const TSDB_Parser& Sdb;
  const std::string& RelPath;
  const std::string& ModeText;
  const TParamList& In;
  const TRequestRecord& Request;
  const TDbLibFuncs* Gate;
  const TRecordPageSettings& Settings;
  int Op, StatementNo, Language;

  std::string Typed(std::string_view name) const { return TypedValue(In, name, Request); }
  // A field's value as it enters the statement: one with a parent takes the parent's value (the
  // logged-on user, say), which the form only shows.
  std::string FieldValue(const TField& f) const {
    return f.Parent.empty() || !In.Find(f.Parent) ? Typed("new_" + f.Rule.Name) : Typed(f.Parent);
  }
};

// The input of an editable field; text of several lines is a textarea, which keeps its line
// breaks when the form is sent again.
std::string Input(const TField& f, const std::string& value, const std::string& required) {
  const std::string length =
      f.Rule.MaxLen.empty() ? "" : "maxlength=\"" + f.Rule.MaxLen + "\" size=\"" + f.Rule.MaxLen + "\"";
  if (f.Rule.Kind == fkText || value.find_first_of("\r\n") != std::string::npos) {
    // The line break after the start tag is dropped by the browser, so a value's own first one
    // stays.
    return "<textarea name=\"new_" + f.Rule.Name + "\" rows=\"4\" cols=\"40\" " +
           (f.Rule.MaxLen.empty() ? "" : "maxlength=\"" + f.Rule.MaxLen + "\" ") + "class=\"input\" " + required +
           ">\n" + HtmlEscape(value) + "</textarea>";
  }
  return "<input type=\"text\" name=\"new_" + f.Rule.Name + "\" " + length + " class=\"input\" value=\"" +
         HtmlEscape(value) + "\" " + required + ">";
}

// The dialog form. `typed`: the form is shown again after a refusal, with what was typed.
std::string FormPage(const TRecordRequest& q, bool typed, bool& noRecord) {
  TTreeResult r;
  q.Sdb.Find(q.StatementNo - 1, {"form", "caption"}, r);
  const std::string legend = TSDB_Parser::TreeValue(r, "text");
  const TCharset charset = q.Settings.Charset;

  std::string out = CheckScript(q.Language, charset);
  // The dialog is not closed here: a window closed while its form is being sent drops the
  // request in current browsers, and the entry would be lost. The form's changes go by POST.
  out += "<form id=\"Add\" action=\"" + SelfAddress(q.RelPath) +
         "\" method=\"POST\" onsubmit=\"return fnCheckFields(this);\">";
  out += "<fieldset><legend>" + legend + "</legend>" + "<table>";

  const bool readsRecord = !typed && (q.Op == opUpdate || q.Op == opDelete || q.Op == opInsertBy);
  try {
    TParamList row;
    if (readsRecord) {
      std::string sql = Statement(q.Sdb, "0");
      TParamList keys;
      ParseParamList(q.Typed("KEY_FIELDS"), keys, false, ';');
      if (FillKeys(sql, keys) && q.Gate && q.Gate->GetRowData) {
        const char* reply = q.Gate->GetRowData(q.Settings.Database.c_str(), q.Settings.User.c_str(),
                                               q.Settings.Password.c_str(), sql.c_str(), "", 0, 0);
        row = SplitRowData(reply ? std::string_view(reply) : std::string_view());
        TRunOutcome read = ReadRunOutcome(*q.Gate, reply ? std::string_view(reply) : std::string_view());
        noRecord = row.Empty() && !read.Failed;
      }
    }
    // The mode as received, not one that "O_F_D" added: the form must post the operation it was
    // built for; and what the dialog was opened with, so that the post runs as it would.
    out += Hidden("sdb_pattern", q.RelPath) + Hidden("A_MODE", q.ModeText);
    for (const char* name : {"A_LANG", "KEY_FIELDS", "O_F_D"})
      if (const std::string v = q.Typed(name); !v.empty()) out += Hidden(name, v);
    out += Hidden("IsExec", "1");
    for (const TField& f : ReadFields(q.Sdb)) {
      const std::string& name = f.Rule.Name;
      const bool readOnly = q.Op == opDelete || f.Ext == "H" || !f.Parent.empty();
      const std::string required = f.Rule.Required && !readOnly ? "required=\"required\"" : "";
      std::string value;
      if (typed) value = !f.Parent.empty() ? q.FieldValue(f) : readOnly ? q.Typed("old_" + name) : q.Typed("new_" + name);
      else if (readsRecord || (q.Op == opInsert && !f.Parent.empty()))
        value = f.Parent.empty() ? row.Value(name) : q.Typed(f.Parent);
      const std::string old = typed ? q.Typed("old_" + name) : value;
      out += "<tr><td><font class=\"input\">" + f.Rule.Caption + ":</font>" + "</td><td bgcolor=\"#F0F0F0\">";
      if (readOnly) {
        out += HtmlEscape(value);
        if (!f.Parent.empty()) out += Hidden("new_" + name, value);
      } else {
        out += Input(f, value, required);
      }
      out += RequiredMark(q.Op != opDelete && !required.empty());
      out += Hidden("old_" + name, old) + "</td></tr>";
    }
  } catch (const std::exception&) {
    if (readsRecord) out = SqlErrorText(q.Language, charset);
  }
  return out + Closing(q.Language, q.Op, charset);
}

// Runs the operation's statement with the posted values when they pass the description's
// checks: the outcome line to show, and whether the form is to be shown again.
std::string ExecutePage(const TRecordRequest& q, bool& showForm) {
  const TCharset charset = q.Settings.Charset;
  const std::string statement = Statement(q.Sdb, std::to_string(q.StatementNo));
  const std::vector<TField> fields = ReadFields(q.Sdb);
  std::vector<std::pair<const TFieldRule*, TFieldFault>> faults;
  bool unsafe = false;
  std::string names, values, pairs;
  if (q.Op != opDelete) {
    for (const TField& f : fields) {
      if (f.Ext == "H") continue;
      const std::string posted = q.FieldValue(f);
      if (const TFieldFault fault = CheckFieldValue(f.Rule, posted, charset); fault != TFieldFault::None)
        faults.emplace_back(&f.Rule, fault);
      if (posted.find('\0') != std::string::npos) unsafe = true;
      const std::string value = SqlLiteral(f.Rule.Kind == fkDate ? DayMonthYear(posted) : posted, f.Rule.Kind);
      names = JoinNonEmpty(names, f.Rule.Name, ",");
      values = JoinNonEmpty(values, value, ",");
      pairs = JoinNonEmpty(pairs, f.Rule.Name + "=" + value, ",");
    }
  }
  if (!faults.empty()) {
    showForm = true;
    return std::string(OutcomeText(TOutcomeText::RefusedBecause, q.Language, charset)) +
           RefusalText(faults, q.Language, charset);
  }
  std::vector<TPlaceholder> holders{{"@names", names, 1, false},
                                    {"@values", values, 1, false},
                                    {"@names_values", pairs, 1, false}};
  for (const std::string& entry : q.In) {
    const std::string_view name = TParamList::EntryName(entry);
    if (!name.empty()) holders.push_back({":" + std::string(name), q.Typed(name), 1, true});
  }
  std::string sql;
  if (!FillStatement(statement, holders, sql)) unsafe = true;
  if (unsafe || !q.Gate || !q.Gate->GetHtmlRows) {
    showForm = true;
    return std::string(OutcomeText(TOutcomeText::NotSaved, q.Language, charset));
  }
  const char* reply = q.Gate->GetHtmlRows(q.Settings.Database.c_str(), q.Settings.User.c_str(),
                                          q.Settings.Password.c_str(), sql.c_str(), "", 0, 0);
  const TRunOutcome outcome = ReadRunOutcome(*q.Gate, reply ? std::string_view(reply) : std::string_view());
  if (outcome.Failed) {
    showForm = true;
    return std::string(OutcomeText(TOutcomeText::FailedBecause, q.Language, charset)) + outcome.Message;
  }
  if (outcome.Rows == 0)
    return std::string(OutcomeText(q.Op == opUpdate || q.Op == opDelete ? TOutcomeText::NoSuchRecord
                                                                          : TOutcomeText::NotSaved,
                                   q.Language, charset));
  return std::string(OutcomeText(TOutcomeText::Saved, q.Language, charset));
}

// Tells the window that opened the dialog to show the change, and closes the dialog (a window
// that no script opened stays, showing the outcome).
constexpr std::string_view kReloadOpener =
    "<script type=\"text/javascript\">if (window.opener && !window.opener.closed) "
    "window.opener.location.reload(); window.close();</script>";

}  // namespace

std::string BuildRecordPage(const std::string& FileName, const std::string& RelPath,
                            const TParamList& In, const TRequestRecord& Request, bool WholeDocument,
                            const TDbLibList* DbLibs, const TRecordPageSettings& Settings) {
  TParamList in = In;
  const std::string mode = TypedValue(in, "A_MODE", Request);
  const int op = OperationKind(mode);
  const int statementNo = op == opInsertBy ? opInsert : op;
  const int language = LanguageOf(TypedValue(in, "A_LANG", Request));

  // "O_F_D": name:value items appended after every entry, so those already present win.
  const auto extraAt = in.Find("O_F_D");
  const std::string extra = in.Value("O_F_D");
  for (const std::string_view item : SplitItems(extra, ','))
    in.Append(GetItem(item, 1, ':') + "=" + GetItem(item, 2, ':'), in.Origin(*extraAt));

  TSDB_Parser sdb(FileName);
  if (sdb.Opened) sdb.Load();
  // Only a form's post changes data; a link or a reload (GET, HEAD) shows the dialog. A run
  // outside a request (a tool) has no method.
  const bool execute = in.Value("IsExec") == "1" && (Request.Method == "POST" || Request.Method.empty());
  const auto answer = [&](const std::string& body, const std::string& title) {
    return WholeDocument ? Document(body, title, Settings.Charset) : body;
  };
  if (!sdb.Opened) return answer(Closing(language, op, Settings.Charset), "");

  const TDbLibFuncs* gate = DbLibs ? DbLibs->GetDbFunctions("dbgate") : nullptr;
  const TRecordRequest q{sdb, RelPath, mode, in, Request, gate, Settings, op, statementNo, language};
  TTreeResult r;
  sdb.Find(statementNo - 1, {"form", "caption"}, r);
  const std::string title = TSDB_Parser::TreeValue(r, "text");
  bool noRecord = false;
  if (execute) {
    bool showForm = false;
    const std::string line = OutcomeLine(ExecutePage(q, showForm));
    if (showForm) return answer(line + FormPage(q, true, noRecord), title);
    return answer(line + std::string(kReloadOpener) + CloseLink(language, Settings.Charset), title);
  }
  const std::string form = FormPage(q, false, noRecord);
  const std::string line =
      noRecord ? OutcomeLine(std::string(OutcomeText(TOutcomeText::NoSuchRecord, language, Settings.Charset))) : "";
  return answer(line + form, title);
}

}  // namespace tessera
