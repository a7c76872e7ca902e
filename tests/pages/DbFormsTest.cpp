// DBFORM, DBACTION, MENU and the record entry page through the page processor, with the real
// dbgate over an SQLite file.
#include "pages/DbFormTag.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "pages/DbActionTag.h"
#include "pages/MenuTag.h"
#include "pages/RecordPage.h"
#include "pages/ScenaryParser.h"
#include "pages/sdb2thtml.h"
#include "parser/HtmlContext.h"
#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"
#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

using test::TTempDir;
namespace fs = std::filesystem;

constexpr const char* kConnect = "dblib:dbgate,sid:shop";

// A program folder with dbgate in lib-db, an SQLite database and the fixture description at
// site/forms/item._sdb.
class Forms : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path / "lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", dir_.Path / "lib-db/dbgate.so");
    dir_.Write("lib-db/dbgate.ini", "[databases]\nshop=sqlite:shop.db\n");
    dir_.Write("shop.db", "");
    fs::create_directories(dir_.Path / "site/forms");
    fs::copy_file(test::SitePath("forms/item._sdb"), dir_.Path / "site/forms/item._sdb");
    for (const char* name : {"broken._sdb", "rec._sdb"})
      fs::copy_file(test::SitePath(std::string("forms/") + name), dir_.Path / "site/forms" / name);
    libs_ = std::make_unique<TDbLibList>((dir_.Path / "lib-db").string());
    Sql("create table item (id integer primary key, name varchar(20), price numeric, kind integer,"
        " made varchar(20), owner varchar(20));"
        "create table kind (id integer, title varchar(20));"
        "insert into kind values (1, 'tea'); insert into kind values (2, 'coffee');"
        "insert into item values (1, 'green', 3.5, 1, 'x', 'ann');"
        "insert into item values (2, 'black', 4, 2, 'y', 'bob')");
  }
  void TearDown() override { libs_.reset(); }

  std::string Sql(const std::string& sql, const std::string& row = "") {
    const char* r = libs_->GetDbFunctions("dbgate")->GetHtmlRows("shop", "", "", sql.c_str(), row.c_str(), 0, 0);
    return r ? r : "";
  }
  // The items as "id name price kind made owner|" rows.
  std::string Items() {
    return Sql("select id, name, price, kind, made, owner from item order by id", "@ID @NAME @PRICE @KIND @MADE @OWNER;");
  }

  // Runs `page` as site/page.thtml (or a record entry page) with the request's parameter text;
  // the request's parameters are also its logon list, as the server gives them.
  std::string Run(const std::string& page, const std::string& params = "", const std::string& name = "page.thtml") {
    const std::string file = page.empty() ? (dir_.Path / "site" / name).string() : dir_.Write("site/" + name, page);
    TParamList seed{"LOGON_USERNAME=admin"};
    ParseParamList(params, seed, false, ';');
    TParserResult result;
    TPageRun run;
    run.DbLibs = libs_.get();
    run.RecordPage = TRecordPageSettings{"shop", "", ""};
    ProcessPage(file, "/" + name, test::PageList(params), &seed, run, result);
    if (result.Text.ends_with("\r\n")) result.Text.resize(result.Text.size() - 2);
    return result.Text;
  }

  TTempDir dir_;
  std::unique_ptr<TDbLibList> libs_;
};

const std::string kFormHead =
    "<script language=\"JavaScript\" src=\"js/forms.js\"></script>\n\r<fieldset class=\"dbform\"><legend>";
std::string Hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">";
}
const std::string kCalendar =
    "<a id=\"a_c_MADE\" style=\"cursor:hand\" onclick=\"show_calendar('MADE');\"> Calendar </a><br><iframe "
    "id=\"calend_MADE\" src=\"\" width=\"1\" height=\"1\" class=\"detail\" frameborder=\"0\"></iframe>\n\r"
    "<script language=\"javascript\">document.form_f1.v_MADE.onkeydown=CheckDate;</script>\n\r";
const std::string kTableHead = "<table><tr><td><table><tr><td colspan=\"2\"></td></tr>";
std::string Submit(const std::string& caption) {
  return "</table></td><td valign=\"top\"><input class=\"s_submit\" type=\"submit\" value=\"" + caption +
         "\"></td></tr></table></form></fieldset>";
}

TEST_F(Forms, AddFormIsBuiltFromTheDescription) {
  const std::string page = std::string("a\r\n<DBFORM id=\"f1\" connect=\"") + kConnect +
                           "\" src=\"forms/item._sdb\" dest=\"save.thtml\">\r\nb";
  EXPECT_EQ(Run(page),
            "a\r\n" + kFormHead + "New item</legend><form name=\"form_f1\" method=\"POST\" action=\"save.thtml\">" +
                Hidden("dbaction_id", "f1") + Hidden("dbaction_src", "forms/item._sdb") + Hidden("dbaction_mode", "1") +
                Hidden("dbaction_charcode", "0") + kTableHead +
                "<tr><td><tt>Number:</tt></td><td><i></i></td></tr>"
                "<tr><td><tt>Name:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_NAME\" value=\"\" "
                "size=\"50\" maxlength=\"20\" required></td></tr>"
                "<tr><td><tt>Price:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_PRICE\" value=\"\" "
                "size=\"10\"></td></tr>"
                "<tr><td><tt>Kind:</tt></td><td><select name=\"v_KIND\"><option value=\"\"></option>"
                "<option value=\"1\">tea</option><option value=\"2\">coffee</option></select></td></tr>"
                "<tr><td><tt>Made:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_MADE\" value=\"\" "
                "size=\"12\">" + kCalendar + "</td></tr>"
                "<tr><td><tt>Owner:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_OWNER\" value=\"\" "
                "size=\"50\"></td></tr>" + Submit("Add") + "b");
  // No description, no id, unknown mode: the frame alone, "test form", no button text.
  // "globalparams" reaches the rest of the page.
  EXPECT_EQ(Run("<DBFORM src=\"forms/none._sdb\" mode=\"7\" charcode=\"HTML\" globalparams=\"g=5\">@g"),
            kFormHead + "test form</legend><form name=\"form_\" method=\"POST\" action=\"\">" +
                Hidden("dbaction_src", "forms/none._sdb") + Hidden("dbaction_mode", "7") +
                Hidden("dbaction_charcode", "0") + kTableHead + Submit("") + "5");
  EXPECT_NE(Run("<DBFORM mode=\"x\" charcode=\"html\">").find(Hidden("dbaction_mode", "1") + Hidden("dbaction_charcode", "1")),
            std::string::npos);
}

TEST_F(Forms, EditFormIsFilledFromTheRecordTheConditionSelects) {
  const std::string tag = std::string("<DBFORM id=\"f1\" connect=\"") + kConnect +
                          "\" mode=\"2\" src=\"forms/item._sdb\" condition=\"id=@id\" charcode=\"oracle\">";
  auto row = [](const std::string& name, const std::string& value, const std::string& input) {
    return Hidden("v_old_" + name, value) + "<tr><td><tt>" + input + "</td></tr>";
  };
  const std::string black =
      row("ID", "2", "Number:</tt></td><td><i>@ID</i>") +
      row("NAME", "black", "Name:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_NAME\" value=\"black\" "
                           "size=\"50\" maxlength=\"20\" required>") +
      row("PRICE", "4", "Price:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_PRICE\" value=\"4\" size=\"10\">") +
      row("KIND", "2", "Kind:</tt></td><td><select name=\"v_KIND\"><option value=\"\"></option><option value=\"1\">tea"
                       "</option><option value=\"2\" selected>coffee</option></select>") +
      row("MADE", "y", "Made:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_MADE\" value=\"y\" size=\"12\">" +
                           kCalendar) +
      row("OWNER", "bob", "Owner:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_OWNER\" value=\"bob\" size=\"50\">");
  const std::string head = kFormHead + "Edit item</legend><form name=\"form_f1\" method=\"POST\" action=\"\">";
  const std::string hidden = Hidden("dbaction_id", "f1") + Hidden("dbaction_src", "forms/item._sdb") +
                             Hidden("dbaction_mode", "2") + Hidden("dbaction_charcode", "2") + kTableHead;
  std::string want = head + hidden + black + Submit("Save");
  // The record's "@ID" in italics is left alone by the data library ("<" ends no word), so the
  // request's own id fills it.
  want.replace(want.find("<i>@ID</i>"), 10, "<i>2</i>");
  EXPECT_EQ(Run(tag, "id=2"), want);
  // A request value in the condition is a value, never SQL: no row, only the button.
  EXPECT_EQ(Run(tag, "id=2 or 1=1"), head + Submit("Save"));
  EXPECT_EQ(Run(tag, "id=0 union select 1,2,3,4,5,6"), head + Submit("Save"));
  // Every selected row repeats the body.
  const std::string all = Run(std::string("<DBFORM connect=\"") + kConnect + "\" mode=\"3\" src=\"forms/item._sdb\">");
  EXPECT_NE(all.find("value=\"green\""), std::string::npos);
  EXPECT_NE(all.find("value=\"black\""), std::string::npos);
  EXPECT_NE(all.find("value=\"Remove\""), std::string::npos);
  // A delete form asks for nothing: a record stored without a required value is still deleted.
  EXPECT_EQ(all.find(" required"), std::string::npos);
}

TEST_F(Forms, ActionAppliesThePostedForm) {
  const std::string page = std::string("<DBACTION id=\"f1\" connect=\"") + kConnect + "\">\r\ndone";
  const std::string post = "dbaction_id=f1;dbaction_src=forms/item._sdb;dbaction_charcode=2;";
  const std::string before = Items();
  // Not this form: the tag just disappears.
  EXPECT_EQ(Run(page, "dbaction_id=f2;dbaction_src=forms/item._sdb;dbaction_mode=3;v_old_ID=1"), "done");
  EXPECT_EQ(Items(), before);

  EXPECT_EQ(Run(page, post + "dbaction_mode=1;v_NAME=O%27Brien %22x%22;v_PRICE=1,5;v_KIND=2;v_MADE=01-02-2026;v_OWNER=me"),
            "done");
  EXPECT_EQ(Items(), before + "3 O&#39;Brien &#34;x&#34; 1.5 2 2026-02-01 me;");
  EXPECT_EQ(Run(page, post + "dbaction_mode=2;v_old_ID=3;v_NAME=new;v_PRICE=;v_KIND=1;v_MADE=03-04-2025;v_OWNER="),
            "done");
  EXPECT_EQ(Items(), before + "3 new 0 1 2025-04-03 &nbsp;;");
  // Every style stores the quotes as typed: charcode 1 and any unknown one double them.
  for (const char* charcode : {"1", "9"}) {
    Run(page, std::string("dbaction_id=f1;dbaction_src=forms/item._sdb;dbaction_charcode=") + charcode +
                  ";dbaction_mode=2;v_old_ID=3;v_NAME=a%27b%22;v_PRICE=1;v_KIND=1;v_MADE=3-4-2025");
    EXPECT_EQ(Items(), before + "3 a&#39;b&#34; 1 1 2025-04-03 &nbsp;;") << charcode;
  }
  EXPECT_EQ(Run(page, post + "dbaction_mode=3;v_old_ID=3"), "done");
  EXPECT_EQ(Items(), before);
}

TEST_F(Forms, TamperedPostsLeaveTheDatabaseUnchanged) {
  const std::string page = std::string("<DBACTION id=\"f1\" connect=\"") + kConnect + "\">done";
  const std::string before = Items();
  const std::string huge(200000, '7');
  const std::string posts[] = {
      "dbaction_src=/etc/passwd;dbaction_mode=3;v_old_ID=1",
      "dbaction_src=../site/forms/item._sdb;dbaction_mode=3;v_old_ID=1",
      "dbaction_src=forms/none._sdb;dbaction_mode=3;v_old_ID=1",
      "dbaction_src=forms/item._sdb;dbaction_mode=3;v_old_ID=1 or 1=1",
      "dbaction_src=forms/item._sdb;dbaction_mode=3;v_old_ID=0) or (1=1",
      "dbaction_src=forms/item._sdb;dbaction_mode=3;v_old_ID=" + huge,
      "dbaction_src=forms/item._sdb;dbaction_mode=2;v_old_ID=1;v_NAME=x;v_PRICE=1 or 1",
      "dbaction_src=forms/item._sdb;dbaction_mode=1;v_NAME=" + huge + ";v_PRICE=x",
      "dbaction_src=forms/item._sdb;dbaction_mode=x;v_old_ID=1",
      // A date that is no date: the database refuses the statement.
      "dbaction_src=forms/item._sdb;dbaction_mode=2;v_old_ID=1;v_NAME=x;v_PRICE=1;"
      "v_MADE=%27)%3Bdelete from item%3B--;v_KIND=1;dbaction_charcode=1",
      "dbaction_src=forms/item._sdb;dbaction_mode=2;v_old_ID=1;v_NAME=%27)%3Bdelete item%3B--;v_PRICE=1;"
      "v_MADE=;v_KIND=1;dbaction_charcode=1",
  };
  for (const std::string& post : posts) {
    const std::string out = Run(page, "dbaction_id=f1;" + post);
    EXPECT_TRUE(out.ends_with("done")) << post.substr(0, 80);
  }
  // Only the last post changed anything: row 1 got its quotes as text.
  const std::string after = Items();
  EXPECT_EQ(after.substr(after.find("2 black")), before.substr(before.find("2 black")));
  EXPECT_TRUE(after.starts_with("1 &#39;);delete item;-- 1 1 ")) << after;
}

// Where a value lands is read as the database reads the statement: an apostrophe in a comment
// or a name opens no literal, E'...' strings take backslash escapes, and a dollar-quoted string,
// which has none, refuses a value that would end it.
TEST(FillStatement, ValuesAreEscapedForWhereTheyLand) {
  const std::optional<std::string> refused;
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"-- don't\nwhere id=:ID", "1 or 1=1", refused},
      {"-- don't\nwhere id=:ID", "2", "-- don't\nwhere id=2"},
      {"/* it's */ where id=:ID", "1 or 1=1", refused},
      {"select \"it's\" from t where id=:ID", "1 or 1=1", refused},
      {"where n=E':ID'", "a\\' or 1=1 --", "where n=E'a\\\\'' or 1=1 --'"},
      {"where n=e'it''s\n :ID'", "\\", "where n=e'it''s\n \\\\'"},
      {"where n=E'\\:ID'", "'x", "where n=E'\\'x'"},  // the statement's backslash escapes the quote
      {"where n=typE':ID'", "a\\b", "where n=typE'a\\b'"},  // no E-string: part of a name
      {"where n=E'a'\n':ID'", "\\", "where n=E'a'\n'\\\\'"},  // goes on after a line break
      {"where n=$$ :ID $$", "it's", "where n=$$ it's $$"},
      {"where n=$$ :ID $$", "x$$; delete from t; --", refused},
      {"where n=$t$ :ID $t$", "$$", "where n=$t$ $$ $t$"},
      {"where n=$t$ :ID $t$", "a$t", "where n=$t$ a$t $t$"},
      {"where n=$t$ $t:ID $t$", "$ or 1=1 --", refused},  // ends the string with the text before
      {"where n=$1$ or id=:ID or m=$1$", "1 or 1=1", refused},  // $1 is a parameter
      {"where a$$b=:ID or c$$=1", "1 or 1=1", refused},          // "$" inside a name
  };
  for (const auto& [sql, value, want] : cases) {
    std::string out;
    const bool ok = FillStatement(sql, {{":ID", value, std::string::npos, true}}, out);
    EXPECT_EQ(ok ? std::optional(out) : refused, want) << sql;
  }
  // Text inserted from the description counts too: its quotes close what they open.
  std::string out;
  EXPECT_FALSE(FillStatement("values (@values, :ID)", {{"@values", "'it''s', \"a'b\"", 1, false},
                                                      {":ID", "1) or (1=1", 1, true}}, out));
  // The record page's key values: `out` is read from its start.
  out = "-- don't\nwhere id=";
  EXPECT_FALSE(AppendOutsideValue(out, "1 or 1=1"));
  EXPECT_EQ(out, "-- don't\nwhere id=");
  EXPECT_TRUE(AppendOutsideValue(out, "7"));
  EXPECT_EQ(out, "-- don't\nwhere id=7");
}

// End to end: a statement with an apostrophe in its comment still refuses a key that is no number.
TEST_F(Forms, ActionStatementCommentOpensNoLiteral) {
  dir_.Write("site/forms/note._sdb",
             "{sql\n  {q {id 3} {text delete from item /* the item's row */ where id=:ID}}\n}\n"
             "{fields\n  {f {name ID} {type N} {caption Number}}\n}\n");
  const std::string page = std::string("<DBACTION id=\"n\" connect=\"") + kConnect + "\">done";
  const std::string before = Items();
  EXPECT_EQ(Run(page, "dbaction_id=n;dbaction_src=forms/note._sdb;dbaction_mode=3;v_old_ID=1 or 1=1"), "done");
  EXPECT_EQ(Items(), before);
  EXPECT_EQ(Run(page, "dbaction_id=n;dbaction_src=forms/note._sdb;dbaction_mode=3;v_old_ID=2"), "done");
  EXPECT_EQ(Items(), before.substr(0, before.find("2 black")));
}

TEST_F(Forms, MenuIsAFixedSnippet) {
  const std::string s(MenuSnippet);
  EXPECT_EQ(Run("a<MENU src=\"forms/item._sdb\">\r\nb"), "a" + s + "\r\nb");
  EXPECT_EQ(Run("<menu>|<Menu src=\"nothing._sdb\">"), s + "|" + s);
  // No ">": the tag covers the rest of the page, which ends with one snippet.
  EXPECT_EQ(Run("a<MENU src=\"x"), "a" + s);
  EXPECT_EQ(s.substr(0, 21), "<div id=\"mainmenu\" st");
}

TEST_F(Forms, BrokenDescriptionEndsThePage) {
  for (const std::string& page : {std::string("<MENU src=\"forms/broken._sdb\">"),
                                  std::string("<DBFORM src=\"forms/broken._sdb\">")})
    EXPECT_THROW(Run(page), std::runtime_error) << page;
  EXPECT_THROW(Run(std::string("<DBACTION>"), "dbaction_id=;dbaction_src=forms/broken._sdb"), std::runtime_error);
  EXPECT_THROW(Run("", "A_MODE=ins", "forms/broken._sdb"), std::runtime_error);
}

// The record entry page's check script, its message in the dialog's language.
std::string RecordScript(const std::string& message) {
  return "<script type=\"text/javascript\">function fnCheckFields(form_obj){ var error_msg = \"" + message +
         "\";var is_error = false;"
         "for (var i = 0; form_obj_elem = form_obj.elements[i]; i++)if (form_obj_elem.type == \"textarea\" || "
         "form_obj_elem.type == \"text\")if (form_obj_elem.getAttribute(\"required\") && !form_obj_elem.value)\tis_error "
         "= true;if (is_error) alert(error_msg);return !is_error;}</script>";
}
const std::string kFillRussian =
    "\xCF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, \xE7\xE0\xEF\xEE\xEB\xED\xE8\xF2\xE5 \xE2\xF1\xE5 "
    "\xEE\xE1\xFF\xE7\xE0\xF2\xE5\xEB\xFC\xED\xFB\xE5 \xEF\xEE\xEB\xFF.";
const std::string kFillEnglish = "Please fill in all required fields.";
// A whole record entry page of rec._sdb: the document around the dialog, which posts to itself.
std::string RecordDoc(const std::string& legend, const std::string& message, const std::string& body) {
  return "<!DOCTYPE html>\r\n<html><head><meta charset=\"windows-1251\"><title>" + legend + "</title></head><body>" +
         RecordScript(message) +
         "<form id=\"Add\" action=\"rec._sdb\" method=\"POST\" onsubmit=\"return fnCheckFields(this);\"><fieldset><legend>" +
         legend + "</legend><table>" + body + "</body></html>";
}
// "закрыть окно", the dialog's link in Russian (the default language).
const std::string kCloseRussian = "\xE7\xE0\xEA\xF0\xFB\xF2\xFC \xEE\xEA\xED\xEE";
std::string RecordEnd(const std::string& caption, const std::string& close = kCloseRussian) {
  return "<tr><td colspan=\"2\"><input type=\"submit\" name=\"submit\" accesskey=\"0\" value=\"" + caption +
         "\" class=\"input\"></td></tr></table></fieldset></form><a href=\"javascript:window.close();\">" + close + "</a>";
}
std::string RecordRow(const std::string& caption, const std::string& cell) {
  return "<tr><td><font class=\"input\">" + caption + ":</font></td><td bgcolor=\"#F0F0F0\">" + cell + "</td></tr>";
}

TEST_F(Forms, RecordPageFormModes) {
  const std::string page = "forms/rec._sdb";
  EXPECT_EQ(Run("", "A_MODE=ins;A_LANG=EnG", page),
            RecordDoc("Add an item", kFillEnglish,
                Hidden("sdb_pattern", "/forms/rec._sdb") + Hidden("A_MODE", "ins") + Hidden("A_LANG", "EnG") +
                Hidden("IsExec", "1") + RecordRow("Number", Hidden("old_ID", "")) +
                RecordRow("Name", "<input type=\"text\" name=\"new_NAME\" maxlength=\"20\" size=\"20\" class=\"input\" "
                                  "value=\"\" required=\"required\"><font color=\"red\">*</font>" + Hidden("old_NAME", "")) +
                RecordRow("Price", "<input type=\"text\" name=\"new_PRICE\"  class=\"input\" value=\"\" >" +
                                       Hidden("old_PRICE", "")) +
                RecordRow("Owner", "admin" + Hidden("new_OWNER", "admin") + Hidden("old_OWNER", "admin")) +
                RecordEnd("Insert", "close window")));
  EXPECT_EQ(Run("", "A_MODE=upd;KEY_FIELDS=ID=2", page),
            RecordDoc("Edit the item", kFillRussian,
                Hidden("sdb_pattern", "/forms/rec._sdb") + Hidden("A_MODE", "upd") + Hidden("KEY_FIELDS", "ID=2") +
                Hidden("IsExec", "1") + RecordRow("Number", "2" + Hidden("old_ID", "2")) +
                RecordRow("Name", "<input type=\"text\" name=\"new_NAME\" maxlength=\"20\" size=\"20\" class=\"input\" "
                                  "value=\"black\" required=\"required\"><font color=\"red\">*</font>" +
                                      Hidden("old_NAME", "black")) +
                RecordRow("Price", "<input type=\"text\" name=\"new_PRICE\"  class=\"input\" value=\"4\" >" +
                                       Hidden("old_PRICE", "4")) +
                RecordRow("Owner", "admin" + Hidden("new_OWNER", "admin") + Hidden("old_OWNER", "admin")) +
                RecordEnd("\xC8\xE7\xEC\xE5\xED\xE8\xF2\xFC")));  // "Изменить"
  // Delete: everything read-only, no red mark.
  const std::string del = Run("", "A_MODE=del;KEY_FIELDS=ID=1", page);
  EXPECT_NE(del.find(RecordRow("Name", "green" + Hidden("old_NAME", "green"))), std::string::npos) << del;
  EXPECT_EQ(del.find("required=\"required\""), std::string::npos);
  EXPECT_EQ(del.find("<font color=\"red\">"), std::string::npos);
  EXPECT_TRUE(del.ends_with(RecordEnd("\xD3\xE4\xE0\xEB\xE8\xF2\xFC") + "</body></html>"));  // "Удалить"
  // Insert a copy reads the record too; its legend is the first caption.
  const std::string copy = Run("", "A_MODE=insby;KEY_FIELDS=ID=1", page);
  EXPECT_NE(copy.find("Add an item</legend>"), std::string::npos);
  EXPECT_NE(copy.find("value=\"green\""), std::string::npos);
  EXPECT_TRUE(copy.ends_with(RecordEnd("\xC4\xEE\xE1\xE0\xE2\xE8\xF2\xFC \xEA\xE0\xEA \xEA\xEE\xEF\xE8\xFE") + "</body></html>"));
  // A key that is no number is never run: no values.
  const std::string bad = Run("", "A_MODE=upd;KEY_FIELDS=ID=1 or 1=1", page);
  EXPECT_NE(bad.find(RecordRow("Number", Hidden("old_ID", ""))), std::string::npos) << bad;
  // Unknown mode: empty legend and caption; no description: the closing part alone.
  EXPECT_NE(Run("", "A_MODE=x", page).find("<legend></legend>"), std::string::npos);
  // A mode that only "O_F_D" brings builds no form for it, and the form posts the mode received.
  const std::string added = Run("", "O_F_D=A_MODE:upd", page);
  EXPECT_NE(added.find("<legend></legend>"), std::string::npos);
  EXPECT_NE(added.find(Hidden("A_MODE", "")), std::string::npos) << added;
  fs::copy_file(dir_.Path / "site/forms/rec._sdb", dir_.Path / "site/forms/gone._sdb");
  const std::string gone = dir_.Path / "site/forms/gone._sdb";
  fs::permissions(gone, fs::perms::none);
  if (::access(gone.c_str(), R_OK) != 0) {  // root reads it all the same
    EXPECT_NE(Run("", "A_MODE=del", "forms/gone._sdb").find("<body>" + RecordEnd("\xD3\xE4\xE0\xEB\xE8\xF2\xFC") + "</body>"),
              std::string::npos);
  }
}

// Stored text that spells an element of a built-in tag, bare, with attributes or with a closing
// tag, or ordinary markup, shown by every tag that puts field values into the page and followed by a real SQL2: it
// is shown as text, the template's and the page's own tags still run, and both tables keep
// their rows.
TEST_F(Forms, StoredTagTextIsShownNeverRun) {
  const std::string c = std::string("connect=\"") + kConnect + "\"";
  const std::string count = "<SQL2 " + c + " rowdest=\"count.html\">select count(*) as n from item</SQL2>";
  dir_.Write("site/count.html", "(@N)");
  dir_.Write("site/row.html", "<td>@NAME</td><if flag=\"@ID\" value=\"2\">+</if>");
  struct Case { std::string stored; };
  const Case cases[] = {
      {"<SETVAR>"}, {"<SETVAR params=\"n=9\" globalparams=\"id=0\">"},
      {"<INCLUDE>"}, {"<INCLUDE src=\"forms/rec._sdb\" params=\"A_MODE=del\">"},
      {"<SQL2>delete from item</SQL2>"}, {"<sql2 " + c + ">delete from item</sql2>"},
      {"<SQL>delete from kind</SQL>"}, {"<Sql " + c + ">delete from kind</Sql>"},
      {"<IF>x</IF>"}, {"<if flag=\"a\" value=\"a\">y</if>"}, {"</IF>"},
      {"<MENU>"}, {"<MENU src=\"forms/broken._sdb\">"},
      {"<DBFORM>"}, {"<DBFORM " + c + " mode=\"3\" src=\"forms/item._sdb\">"},
      {"<DBACTION>"}, {"<DBACTION id=\"\" " + c + ">"},
      {"< SQL2 >x</ SQL2>"}, {"<\tIF\tflag=\"\">z</IF>"}, {"<SQL2"},
      {"<b>bold</b><iframe src=\"x\"></iframe><SQL2x>"},
  };
  for (const Case& k : cases) {
    Sql("update item set name = '" + k.stored + "' where id = 2; update kind set title = '" + k.stored +
        "' where id = 2");
    const std::string items = Items(), kinds = Sql("select id, title from kind", "@ID @TITLE;");
    // Field values are data: markup of any kind is shown as text.
    const std::string shown = HtmlEscaped(k.stored);

    for (const char* tag : {"SQL2", "SQL"})
      EXPECT_EQ(Run("<" + std::string(tag) + " " + c + " rowdest=\"row.html\">select id, name from item where id = 2</" +
                    tag + ">" + count),
                "<td>" + shown + "</td>+(2)") << tag << " " << k.stored;
    const std::string add = Run("<DBFORM " + c + " src=\"forms/item._sdb\">" + count);
    EXPECT_NE(add.find("<option value=\"2\">" + shown + "</option>"), std::string::npos) << k.stored << add;
    EXPECT_TRUE(add.ends_with("</fieldset>(2)")) << k.stored << add;
    for (const char* mode : {"2", "3"}) {
      const std::string edit =
          Run("<DBFORM " + c + " mode=\"" + mode + "\" src=\"forms/item._sdb\" condition=\"id=2\">" + count);
      EXPECT_NE(edit.find(Hidden("v_old_NAME", shown) + "<tr><td><tt>Name:</tt></td><td><input class=\"s_input\" "
                          "type=\"text\" name=\"v_NAME\" value=\"" + shown + "\""),
                std::string::npos) << mode << " " << k.stored << edit;
      EXPECT_NE(edit.find("<option value=\"2\" selected>" + shown + "</option>"), std::string::npos) << k.stored;
      EXPECT_TRUE(edit.ends_with("</fieldset>(2)")) << mode << " " << k.stored << edit;
    }
    // The record entry page, included so that the including page scans its form.
    const std::string record =
        Run("<INCLUDE src=\"forms/rec._sdb\" params=\"A_MODE=upd;KEY_FIELDS=ID=2\">" + count);
    // It writes every value escaped as a whole, markup too.
    EXPECT_NE(record.find("value=\"" + HtmlEscape(k.stored) + "\" required=\"required\">"), std::string::npos)
        << k.stored << record;
    EXPECT_TRUE(record.ends_with(kCloseRussian + "</a>(2)")) << k.stored << record;

    EXPECT_EQ(Items(), items) << k.stored;
    EXPECT_EQ(Sql("select id, title from kind", "@ID @TITLE;"), kinds) << k.stored;
  }
}

// The outcome line of an executed record entry page, or "(no line)".
std::string Outcome(const std::string& page) {
  const std::size_t at = page.find("<p id=\"outcome\" class=\"outcome\">");
  if (at == std::string::npos) return "(no line)";
  const std::size_t from = page.find('>', at) + 1;
  return page.substr(from, page.find("</p>", from) - from);
}

TEST_F(Forms, RecordPageExecuteMode) {
  const std::string page = "forms/rec._sdb";
  const std::string before = Items();
  const std::string saved = "\xD1\xEE\xF5\xF0\xE0\xED\xE5\xED\xEE.";  // "Сохранено."
  // Values are stored as typed; the owner is the logged-on user's, whatever is posted.
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=ins;new_NAME=tea%27s 50%;new_PRICE=2,5;new_OWNER=me", page)), saved);
  EXPECT_EQ(Items(), before + "3 tea&#39;s 50% 2.5 0 &nbsp; admin;");
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=insby;A_LANG=eng;new_NAME=copy;new_PRICE=", page)), "Saved.");
  EXPECT_EQ(Sql("select count(*) as n from item where id = 4 and price is null", "@N"), "1");
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=upd;A_LANG=eng;O_F_D=ID:4,,ID:3;new_NAME=b;new_PRICE=7", page)), "Saved.");
  EXPECT_EQ(Items(), before + "3 tea&#39;s 50% 2.5 0 &nbsp; admin;4 b 7 0 &nbsp; admin;");
  // Values that fail the description's checks: refused, each field named, the form shown again
  // with what was typed.
  const std::string refused = Run("", "IsExec=1;A_MODE=upd;A_LANG=eng;ID=4;new_NAME=;new_PRICE=1 or 1", page);
  EXPECT_EQ(Outcome(refused), "Please correct: Name: a value is required; Price: not a number") << refused;
  EXPECT_NE(refused.find("name=\"new_PRICE\"  class=\"input\" value=\"1 or 1\""), std::string::npos) << refused;
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=ins;A_LANG=eng;new_NAME=" + std::string(21, 'x'), page)),
            "Please correct: Name: longer than 20 characters");
  // A key that is no number keeps the statement from running.
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=del;A_LANG=eng;ID=4 or 1=1", page)), "Not saved.");
  EXPECT_EQ(Items(), before + "3 tea&#39;s 50% 2.5 0 &nbsp; admin;4 b 7 0 &nbsp; admin;");
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=del;A_LANG=eng;ID=4", page)), "Saved.");
  // A record that is gone: no such record, for a delete and an update alike.
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=del;A_LANG=eng;ID=4", page)), "No such record.");
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=upd;ID=4;new_NAME=x", page)),
            "\xD2\xE0\xEA\xEE\xE9 \xE7\xE0\xEF\xE8\xF1\xE8 \xED\xE5\xF2.");  // "Такой записи нет."
  EXPECT_NE(Run("", "A_MODE=upd;A_LANG=eng;KEY_FIELDS=ID=4", page).find(">No such record.</p>"), std::string::npos);
  // The database's refusal is told as such.
  Sql("create unique index item_name on item (name)");
  const std::string failed = Outcome(Run("", "IsExec=1;A_MODE=ins;A_LANG=eng;new_NAME=green", page));
  EXPECT_TRUE(failed.starts_with("Not saved: ")) << failed;
  EXPECT_NE(failed.find("UNIQUE"), std::string::npos) << failed;
  EXPECT_EQ(Outcome(Run("", "IsExec=1;A_MODE=del;A_LANG=eng;ID=3", page)), "Saved.");
  EXPECT_EQ(Items(), before);
}

}  // namespace
}  // namespace tessera
