// DBFORM: the form sequences, the drop-down lists and the record read through a data library.
#include "pages/DbFormTag.h"

#include <algorithm>
#include <charconv>

#include "pages/SqlTags.h"
#include "pages/sdb_job.h"
#include "parser/HtmlContext.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

// A field's extra rule: "H" (shown, not edited) or "L&list SQL&value column&text column".
struct TsExt {
  std::string Text;
  int Kind = 0;  // 1 "H", 2 "L", 0 otherwise
  std::string ListSql, ValueColumn, TextColumn;
};

TsExt ReadExt(const std::string& ext) {
  TsExt e;
  e.Text = ext;
  if (ext.empty()) return e;
  const std::string first = GetItem(ext, 1, '&');
  e.Kind = first == "H" ? 1 : first == "L" ? 2 : 0;
  if (e.Kind == 2) {
    e.ListSql = GetItem(ext, 2, '&');
    e.ValueColumn = GetItem(ext, 3, '&');
    e.TextColumn = GetItem(ext, 4, '&');
  }
  return e;
}

std::string Hidden(std::string_view name, std::string_view value) {
  std::string out = "<input type=\"hidden\" name=\"";
  out.append(name).append("\" value=\"").append(value).append("\">");
  return out;
}

// The mode as a non-zero whole number, or 0.
int ModeNumber(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// The "text" of the first "sql"/"q" whose "id" is `id`; empty when there is none.
std::string Statement(const TSDB_Parser& sdb, std::string_view id) {
  TTreeResult r;
  for (int i = 0; sdb.Find(i, {"sql", "q"}, r); ++i)
    if (TSDB_Parser::TreeValue(r, "id") == id) return TSDB_Parser::TreeValue(r, "text");
  return {};
}

// O: one option pair of a drop-down list; IF keeps the selected or the plain option.
std::string OptionTemplate(const std::string& valueRef, const TsExt& ext) {
  const std::string v = "@" + ext.ValueColumn, t = "@" + ext.TextColumn;
  return "<if flag=\"" + valueRef + "\" value=\"" + v + "\">" + "<option value=\"" + v +
         "\" selected>" + t + "</option>" + "</if>" + "<if flag=\"" + valueRef + "\" value=\"" + v +
         "\" have=\"0\">" + "<option value=\"" + v + "\">" + t + "</option>" + "</if>";
}

// The browser's own checks come first; DBACTION checks the same again.
std::string Checks(const std::string& maxlen, bool required) {
  std::string out;
  if (!maxlen.empty()) out += " maxlength=\"" + maxlen + "\"";
  if (required) out += " required";
  return out;
}

std::string TextInput(const std::string& name, const std::string& type, const std::string& maxlen,
                      bool required, const std::string& valueRef) {
  // A text of several lines: an input would lose its line breaks when the form is saved again.
  if (type == "T")
    return "<textarea class=\"s_input\" name=\"v_" + name + "\" rows=\"4\" cols=\"50\"" +
           Checks(maxlen, required) + ">" + valueRef + "</textarea>";
  const char* size = type == "N" ? "10" : type == "D" ? "12" : "50";
  return "<input class=\"s_input\" type=\"text\" name=\"v_" + name + "\" value=\"" + valueRef +
         "\" size=\"" + size + "\"" + Checks(maxlen, required) + ">";
}

std::string Calendar(const std::string& name, const std::string& id) {
  return "<a id=\"a_c_" + name + "\" style=\"cursor:hand\" onclick=\"show_calendar('" + name +
         "');\"> Calendar </a>" + "<br><iframe id=\"calend_" + name +
         "\" src=\"\" width=\"1\" height=\"1\" class=\"detail\" frameborder=\"0\"></iframe>" +
         "\n\r<script language=\"javascript\">" + "document.form_" + id + ".v_" + name +
         ".onkeydown=CheckDate;" + "</script>\n\r";
}

// A name written into script code: every byte but a letter, digit or "_" as a \u escape, which
// makes it no name at all rather than more code.
std::string ScriptName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
    } else {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace

bool DbFormTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
               std::string_view TagName) {
  // The tag still holds the "@name" tokens of request values (SubstitutePage keeps them here):
  // the condition is SQL and gets them as the SQL tags do, the other attributes as page text.
  const std::string rawTag = CutOpenTag(TagName, Text, TagStart);
  // Without its "<" the text is no DBFORM tag any more, so every token in it is substituted.
  const std::string tag = SubstitutePage(Ctx, std::string_view(rawTag).substr(std::min<std::size_t>(1, rawTag.size())));
  const std::string id = GetAttr("id", tag);
  const std::string connect = GetAttr("connect", tag);
  const std::string charcode = GetAttr("charcode", tag);
  const std::string src = GetAttr("src", tag);
  std::string dest = GetAttr("dest", tag);
  // Outside values came in escaped for text; where they land in script or as a whole URL they
  // are kept to what can stand there.
  if (HoldsOutsideTokens(Ctx, GetAttr("dest", rawTag)) && !AllowedUrlScheme(dest)) dest = UnsafeUrl;
  const std::string scriptId = HoldsOutsideTokens(Ctx, GetAttr("id", rawTag)) ? ScriptName(id) : id;
  const std::string condition = SubstituteSql(Ctx, GetAttr("condition", rawTag));
  ParseTrackedParams(Ctx, GetAttr("globalparams", rawTag), Ctx.GlobalParams, false);

  const int charcodeNumber = charcode == "html" ? 1 : charcode == "oracle" ? 2 : 0;
  std::string modeText = GetAttr("mode", tag);
  if (ModeNumber(modeText) == 0) modeText = "1";
  const int mode = ModeNumber(modeText);
  const bool readsRecord = mode == 2 || mode == 3;

  TSDB_Parser sdb(ResolveDescriptionPath(Dir, src));
  if (sdb.Opened) sdb.Load();
  TTreeResult r;

  std::string legend = "test form";
  for (int i = 0; sdb.Find(i, {"form", "caption"}, r); ++i) {
    if (TSDB_Parser::TreeValue(r, "id") == modeText) {
      legend = TSDB_Parser::TreeValue(r, "text");
      break;
    }
  }
  std::string button;
  const char* buttonKey = mode == 1 ? "add" : mode == 2 ? "edit" : mode == 3 ? "del" : nullptr;
  if (buttonKey && sdb.Find(0, {"form", "btn_ok"}, r)) button = TSDB_Parser::TreeValue(r, buttonKey);

  std::string readSql;
  if (readsRecord) {
    readSql = Statement(sdb, "0");
    if (!condition.empty()) readSql += " where " + condition;
  }

  std::string body;
  if (!id.empty()) body += Hidden("dbaction_id", id);
  body += Hidden("dbaction_src", src);
  body += Hidden("dbaction_mode", modeText);
  body += Hidden("dbaction_charcode", std::to_string(charcodeNumber));
  body += "<table><tr><td><table><tr><td colspan=\"2\"></td></tr>";

  for (int i = 0; sdb.Find(i, {"fields", "f"}, r); ++i) {
    const std::string name = TSDB_Parser::TreeValue(r, "name");
    const std::string type = TSDB_Parser::TreeValue(r, "type");
    const std::string maxlen = TSDB_Parser::TreeValue(r, "maxlen");
    const std::string caption = TSDB_Parser::TreeValue(r, "caption");
    // Not in a delete form: a record stored without the value must still be deletable.
    const bool required = mode != 3 && TSDB_Parser::TreeValue(r, "isnull") == "NOT NULL";
    const TsExt ext = ReadExt(TSDB_Parser::TreeValue(r, "ext"));
    const std::string valueRef = mode == 1 ? std::string() : "@" + name;

    if (readsRecord) body += Hidden("v_old_" + name, valueRef);
    std::string input;
    if (ext.Kind == 1) {
      input = "<i>" + valueRef + "</i>";
    } else if (ext.Kind == 2) {
      input = "<select name=\"v_" + name + "\"" + (required ? " required" : "") + ">" + "<option value=\"\"></option>" +
              InsertLibraryRows("", connect, ext.ListSql, 1, Ctx, "", OptionTemplate(valueRef, ext), 0, 0) +
              "</select>";
    } else {
      input = TextInput(name, type, maxlen, required, valueRef);
      if (type == "D") input += Calendar(name, scriptId);
    }
    body += "<tr><td><tt>" + caption + ":</tt></td>" + "<td>" + input + "</td>" + "</tr>";
  }

  // The record's columns fill the "@NAME" tokens; the body repeats for every selected row.
  if (readsRecord) body = InsertLibraryRows("", connect, readSql, 1, Ctx, "", body, 0, 0);

  body += "</table></td><td valign=\"top\"><input class=\"s_submit\" type=\"submit\" value=\"" + button +
          "\"></td></tr>" + "</table>";
  const std::string form = "<script language=\"JavaScript\" src=\"js/forms.js\"></script>\n\r"
                           "<fieldset class=\"dbform\"><legend>" + legend + "</legend>" +
                           "<form name=\"form_" + id + "\" method=\"POST\" action=\"" + dest + "\">" +
                           body + "</form>" + "</fieldset>";
  Text.insert(std::min(TagStart - 1, Text.size()), form);
  return true;
}

}  // namespace tessera
