// Database forms through the real program: a site with DBFORM pages, a DBACTION page and
// record entry pages over SQLite, and the DBACTION path over a real PostgreSQL server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/e2e/Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One PostgreSQL server for the whole program, started by the dbgate tests' script.
TPgServerEnv* Pg = static_cast<TPgServerEnv*>(
    ::testing::AddGlobalTestEnvironment(new TPgServerEnv(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server", "forms")));

// A program folder with dbgate and the databases "shop" (SQLite) and "pg" (PostgreSQL), the
// record entry pages set to "shop", and a site with the form pages.
class FormSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    fs::create_directories(d.Path() + "/prog/lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", d.Path() + "/prog/lib-db/dbgate.so");
    // pgrec: the same database, logging on as the connection text says (the record entry pages
    // have no password here).
    d.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\npg=" + Pg->Conn + "\npgrec=" + Pg->Conn +
                                          " user=tessera password=secret\n");
    d.Write("prog/data/shop.db", "");
    d.Write("prog/tessera.ini", "[Main]\nRecordPage_Database=shop\nRecordPage_User=nobody\n");
    d.Write("site/web/forms/rec._sdb", ReadFile(TESSERA_SOURCE_DIR "/tests/pages/site/forms/rec._sdb"));
    d.Write("site/web/forms/broken._sdb", ReadFile(TESSERA_SOURCE_DIR "/tests/pages/site/forms/broken._sdb"));
    for (const char* db : {"shop", "pg"}) {
      const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
      const std::string key = std::string(db) == "pg" ? "serial" : "integer";
      const std::string shop = ReadFile(TESSERA_SOURCE_DIR "/tests/forms/site/shop._sdb");
      d.Write(std::string("site/web/") + db + "/shop._sdb", shop);
      // The same with room for long names.
      std::string wide = shop;
      wide.replace(wide.find("{maxlen 20}"), 11, "{maxlen 200}");
      d.Write(std::string("site/web/") + db + "/wide._sdb", wide);
      d.Write(std::string("site/web/") + db + "/setup.thtml",
              "<SQL2 connect=\"" + connect + "\">drop table if exists item; drop table if exists kind;"
                  "create table item (id " + key +
                  " primary key, name varchar(20), kind integer, price numeric, owner varchar(20));"
                  "create table kind (id integer, title varchar(20));"
                  "insert into kind values (1, 'tea'); insert into kind values (2, 'coffee');"
                  "insert into item (name, kind) values ('green', 1)</SQL2>done");
      d.Write(std::string("site/web/") + db + "/add.thtml",
              "<h1>Add</h1>\r\n<DBFORM id=\"f1\" connect=\"" + connect +
                  "\" src=\"shop._sdb\" dest=\"save.thtml\">\r\n<p>end</p>");
      d.Write(std::string("site/web/") + db + "/edit.thtml",
              "<DBFORM id=\"f1\" connect=\"" + connect +
                  "\" mode=\"@mode\" src=\"shop._sdb\" condition=\"id=@id\" dest=\"save.thtml\">");
      d.Write(std::string("site/web/") + db + "/save.thtml",
              "<DBACTION id=\"f1\" connect=\"" + connect + "\">saved");
      d.Write(std::string("site/web/") + db + "/editcount.thtml",
              "<DBFORM id=\"f1\" connect=\"" + connect +
                  "\" mode=\"2\" src=\"shop._sdb\" condition=\"id=@id\" dest=\"save.thtml\">\r\n"
                  "<SQL2 connect=\"" + connect + "\" rowdest=\"../count.html\">select (select count(*) from item) as "
                  "n, (select count(*) from kind) as k</SQL2>");
      d.Write(std::string("site/web/") + db + "/drop.thtml",
              "<SQL2 connect=\"" + connect + "\">drop table if exists item; drop table if exists kind</SQL2>dropped");
      d.Write(std::string("site/web/") + db + "/widen.thtml",
              "<SQL2 connect=\"" + connect + "\">alter table item alter column name type varchar(200)</SQL2>widened");
      d.Write(std::string("site/web/") + db + "/list.thtml",
              "<SQL2 connect=\"" + connect + "\" rowdest=\"../row.html\">select id, name, kind from item order by id</SQL2>");
      // A sort order the page sets itself, and one the page composes with a request value.
      d.Write(std::string("site/web/") + db + "/sorted.thtml",
              "<SETVAR params=\"sort=name\"><SQL2 connect=\"" + connect +
                  "\" rowdest=\"../row.html\">select id, name, kind from item order by @sort</SQL2>");
      d.Write(std::string("site/web/") + db + "/composed.thtml",
              "<SETVAR params=\"sort=na@x\"><SQL2 connect=\"" + connect +
                  "\" rowdest=\"../row.html\">select id, name, kind from item order by @sort, id</SQL2>");
    }
    d.Write("site/web/row.html", "@ID @NAME @KIND;");
    d.Write("site/web/count.html", "[@N rows, @K kinds]");
    d.Write("site/web/list.thtml",
            "<SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row2.html\">select id, name, price, owner from item "
            "order by id</SQL2>");
    d.Write("site/web/row2.html", "@ID @NAME @PRICE @OWNER;");
    d.Write("site/web/menu.thtml", "a<MENU src=\"forms/broken._sdb\">b");
    server_ = std::make_unique<TServer>(d.Path() + "/prog", d.Path() + "/home");
    ASSERT_TRUE(server_->Start({"--headless", "--root", d.Path() + "/site", "--port", "0"}));
    ASSERT_EQ(Page("/shop/setup.thtml"), "done\r\n");
  }
  void TearDown() override { EXPECT_EQ(server_->Stop(), 0); }

  // Runs the program again with the record entry pages on `database` and `more` settings lines.
  void Restart(const std::string& database, const std::string& more = "") {
    ASSERT_EQ(server_->Stop(), 0);
    dir_.Write("prog/tessera.ini", "[Main]\nRecordPage_Database=" + database + "\nRecordPage_User=tessera\n" + more);
    server_ = std::make_unique<TServer>(dir_.Path() + "/prog", dir_.Path() + "/home");
    ASSERT_TRUE(server_->Start({"--headless", "--root", dir_.Path() + "/site", "--port", "0"}));
  }

  std::string Page(const std::string& target) { return BodyOf(Get(server_->Port(), target)); }
  std::string Post(const std::string& target, const std::string& body) {
    return Http(server_->Port(), "POST " + target + " HTTP/1.1\r\nHost: test.local\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  TTempDir dir_;
  std::unique_ptr<TServer> server_;
};

const std::string kHead = "<script language=\"JavaScript\" src=\"js/forms.js\"></script>\n\r<fieldset class=\"dbform\">";

std::string Hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">";
}

// The form pages and the post of each, on the database `db`.
void AddEditDelete(const std::string& db,
                   const std::function<std::string(const std::string&)>& page,
                   const std::function<std::string(const std::string&, const std::string&)>& post) {
  const std::string dir = "/" + db;
  EXPECT_EQ(page(dir + "/add.thtml"),
            "<h1>Add</h1>\r\n" + kHead + "<legend>New item</legend><form name=\"form_f1\" method=\"POST\" "
            "action=\"save.thtml\">" + Hidden("dbaction_id", "f1") + Hidden("dbaction_src", "shop._sdb") +
            Hidden("dbaction_mode", "1") + Hidden("dbaction_charcode", "0") +
            "<table><tr><td><table><tr><td colspan=\"2\"></td></tr>"
            "<tr><td><tt>No:</tt></td><td><i></i></td></tr>"
            "<tr><td><tt>Name:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_NAME\" value=\"\" "
            "size=\"50\" maxlength=\"20\"></td></tr>"
            "<tr><td><tt>Kind:</tt></td><td><select name=\"v_KIND\"><option value=\"\"></option>"
            "<option value=\"1\">tea</option><option value=\"2\">coffee</option></select></td></tr>"
            "</table></td><td valign=\"top\"><input class=\"s_submit\" type=\"submit\" value=\"Add\"></td></tr>"
            "</table></form></fieldset><p>end</p>\r\n")
      << db;
  const std::string form = "dbaction_id=f1&dbaction_src=shop._sdb&dbaction_charcode=";
  EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + "0&dbaction_mode=1&v_NAME=black&v_KIND=2")), "saved\r\n");
  // Quotes in a value reach the table as text (charcode 2 spells them with chr).
  EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + "2&dbaction_mode=1&v_NAME=O%27B%22r%3Bx&v_KIND=")), "saved\r\n");
  EXPECT_EQ(page(dir + "/list.thtml"), "1 green 1;\r\n2 black 2;\r\n3 O&#39;B&#34;r;x 0;\r\n") << db;

  // The edit form is filled from the record, its kind selected in the list.
  EXPECT_EQ(page(dir + "/edit.thtml?mode=2&id=2"),
            kHead + "<legend>Edit item</legend><form name=\"form_f1\" method=\"POST\" action=\"save.thtml\">" +
            Hidden("dbaction_id", "f1") + Hidden("dbaction_src", "shop._sdb") + Hidden("dbaction_mode", "2") +
            Hidden("dbaction_charcode", "0") + "<table><tr><td><table><tr><td colspan=\"2\"></td></tr>" +
            Hidden("v_old_ID", "2") + "<tr><td><tt>No:</tt></td><td><i>2</i></td></tr>" + Hidden("v_old_NAME", "black") +
            "<tr><td><tt>Name:</tt></td><td><input class=\"s_input\" type=\"text\" name=\"v_NAME\" value=\"black\" "
            "size=\"50\" maxlength=\"20\"></td></tr>" + Hidden("v_old_KIND", "2") +
            "<tr><td><tt>Kind:</tt></td><td><select name=\"v_KIND\"><option value=\"\"></option>"
            "<option value=\"1\">tea</option><option value=\"2\" selected>coffee</option></select></td></tr>"
            "</table></td><td valign=\"top\"><input class=\"s_submit\" type=\"submit\" value=\"Save\"></td></tr>"
            "</table></form></fieldset>")
      << db;
  EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + "0&dbaction_mode=2&v_old_ID=2&v_NAME=dark&v_KIND=1")), "saved\r\n");
  EXPECT_NE(page(dir + "/edit.thtml?mode=3&id=3").find("value=\"Remove\""), std::string::npos);
  EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + "0&dbaction_mode=3&v_old_ID=3")), "saved\r\n");
  EXPECT_EQ(page(dir + "/list.thtml"), "1 green 1;\r\n2 dark 1;\r\n") << db;

  // Tampered posts: served, and the table stays as it is.
  const std::string tampered[] = {
      "dbaction_id=f1&dbaction_src=%2Fetc%2Fpasswd&dbaction_mode=3&v_old_ID=1",
      "dbaction_id=f1&dbaction_src=..%2F" + db + "%2Fshop._sdb&dbaction_mode=3&v_old_ID=1",
      "dbaction_id=f1&dbaction_mode=3&v_old_ID=1",
      form + "0&dbaction_mode=3&v_old_ID=1%20or%201%3D1",
      form + "0&dbaction_mode=3&v_old_ID=0)%20or%20(1%3D1",
      form + "0&dbaction_mode=2&v_old_ID=1&v_NAME=x&v_KIND=1%20or%201",
      form + "0&dbaction_mode=7&v_old_ID=1",
      form + "0&dbaction_mode=3&v_old_ID=" + std::string(100000, '9'),
      "dbaction_id=f9&dbaction_src=shop._sdb&dbaction_mode=3&v_old_ID=1",
  };
  for (const std::string& body : tampered) {
    const std::string reply = post(dir + "/save.thtml", body);
    EXPECT_EQ(StatusOf(reply), "HTTP/1.1 200 OK") << body.substr(0, 80);
    EXPECT_TRUE(BodyOf(reply).ends_with("saved\r\n")) << body.substr(0, 80);
  }
  EXPECT_EQ(page(dir + "/list.thtml"), "1 green 1;\r\n2 dark 1;\r\n") << db;
}

TEST_F(FormSite, AddEditAndDeleteOnSqliteAndPostgres) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  AddEditDelete("shop", page, post);
  if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
  ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
  AddEditDelete("pg", page, post);
}

// Percent-encodes every byte that is no letter or digit, as a browser posts a form.
std::string FormEncoded(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The texts that `sql` selects (one column), in order, read straight from the database.
std::vector<std::string> SqliteTexts(const std::string& file, const char* sql = "select body from note order by id") {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::string> PostgresTexts(const std::string& conn, const char* sql = "select body from note order by id") {
  std::vector<std::string> out;
  const std::string info = conn + " user=tessera password=secret client_encoding=WIN1251";
  PGconn* pg = PQconnectdb(info.c_str());
  if (PQstatus(pg) == CONNECTION_OK) {
    PGresult* r = PQexec(pg, sql);
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      out.emplace_back(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
    PQclear(r);
  }
  PQfinish(pg);
  return out;
}

// A quote-heavy corpus stored through DBACTION in every quoting style reads back from the table
// exactly as it was posted: the style decides how the literal is spelled (chr in 0, the default
// that DBFORM writes without a charcode attribute, and 2; doubled quotes in 1 and in styles
// DBFORM never writes), never what is stored; text that looks percent-encoded stays as typed.
TEST_F(FormSite, QuoteCorpusReadsBackInEveryStyle) {
  const std::string corpus[] = {
      "Kid's toy", "'", "''", "\"", "say \"hi\"", "O'Brien; drop table note; --", "';", "\"';--",
      "50% off", "100%%", "a\\b\\'c", "back\\", "'+chr(39)+'", "x'+'y", "||chr(34)||", "$$'$$",
      "E'\\''", "\xCF\xF0\xE8\xE2\xE5\xF2 '\xEC\xE8\xF0' \xAB\xE4\xEE\xEC\xBB", "\xFF'\xA0\"",
      "line1\nline2", "line1\r\nline2 'two'", "tab\there", "%27", "%22%3B'%3b", "O'Neil \"x\"; \xC5\x81\xC3\xB3" "d\xC5\xBA",
  };
  const std::string note =
      "{form {caption {id 1} {text New note}} {btn_ok {add Add}}}\n"
      "{sql {q {id 1} {text insert into note (@names) values (@values)}}}\n"
      "{fields\n  {f {name ID} {type N} {caption No} {ext H}}\n  {f {name STYLE} {type N} {caption Style}}\n"
      "  {f {name BODY} {type T} {caption Body}}\n}\n";
  for (const char* db : {"shop", "pg"}) {
    if (std::string(db) == "pg") {
      if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
      ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
    }
    const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
    const std::string key = std::string(db) == "pg" ? "serial" : "integer";
    dir_.Write(std::string("site/web/") + db + "/note._sdb", note);
    dir_.Write(std::string("site/web/") + db + "/notes.thtml",
               "<SQL2 connect=\"" + connect + "\">create table note (id " + key +
                   " primary key, style integer, body text)</SQL2><DBFORM id=\"n\" connect=\"" + connect +
                   "\" src=\"note._sdb\" dest=\"keep.thtml\">");
    dir_.Write(std::string("site/web/") + db + "/keep.thtml", "<DBACTION id=\"n\" connect=\"" + connect + "\">kept");
    // The form without a charcode attribute asks for style 0.
    ASSERT_NE(Page(std::string("/") + db + "/notes.thtml").find(Hidden("dbaction_charcode", "0")), std::string::npos);

    std::vector<std::string> want;
    for (const int style : {0, 2, 1, 7}) {
      for (const std::string& value : corpus) {
        const std::string body = "dbaction_id=n&dbaction_src=note._sdb&dbaction_mode=1&dbaction_charcode=" +
                                 std::to_string(style) + "&v_STYLE=" + std::to_string(style) +
                                 "&v_BODY=" + FormEncoded(value);
        EXPECT_EQ(BodyOf(Post(std::string("/") + db + "/keep.thtml", body)), "kept\r\n") << db << " " << style;
        want.push_back(value);
      }
    }
    const std::vector<std::string> got = std::string(db) == "pg"
                                              ? PostgresTexts(Pg->Conn)
                                              : SqliteTexts(dir_.Path() + "/prog/data/shop.db");
    ASSERT_EQ(got.size(), want.size()) << db;
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(got[i], want[i]) << db << " style " << (i / std::size(corpus) == 0 ? 0 : i / std::size(corpus) == 1 ? 2
                                                        : i / std::size(corpus) == 2 ? 1 : 7);
  }
}

// A name that spells an SQL2 element, stored through the form: the edit form and a list show it,
// and the page's own SQL2 after the form still counts the rows, which are all still there.
void StoredTagTextIsShown(const std::string& db,
                          const std::function<std::string(const std::string&)>& page,
                          const std::function<std::string(const std::string&, const std::string&)>& post) {
  const std::string dir = "/" + db;
  const std::string form = "dbaction_id=f1&dbaction_src=wide._sdb&dbaction_charcode=2&dbaction_mode=";
  const std::string stored[] = {"<SQL2>delete from item</SQL2>", "< sql2 x=\"1\">delete from kind</sql2>",
                                "<SETVAR params=\"id=0\">", "<IF>x</IF><b>b</b>"};
  // Field values are data: shown as text, markup and all.
  const std::string shown[] = {"&lt;SQL2&gt;delete from item&lt;/SQL2&gt;",
                               "&lt; sql2 x=&#34;1&#34;&gt;delete from kind&lt;/sql2&gt;",
                               "&lt;SETVAR params=&#34;id=0&#34;&gt;", "&lt;IF&gt;x&lt;/IF&gt;&lt;b&gt;b&lt;/b&gt;"};
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    std::string encoded;
    for (unsigned char c : stored[i]) {
      static constexpr char hex[] = "0123456789ABCDEF";
      encoded += {'%', hex[c >> 4], hex[c & 15]};
    }
    EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + "2&v_old_ID=1&v_KIND=1&v_NAME=" + encoded)), "saved\r\n") << db;
    EXPECT_EQ(page(dir + "/list.thtml"), "1 " + shown[i] + " 1;\r\n") << db;
    const std::string edit = page(dir + "/editcount.thtml?id=1");
    EXPECT_NE(edit.find(Hidden("v_old_NAME", shown[i])), std::string::npos) << db << edit;
    EXPECT_NE(edit.find("name=\"v_NAME\" value=\"" + shown[i] + "\""), std::string::npos) << db << edit;
    EXPECT_TRUE(edit.ends_with("</fieldset>[1 rows, 2 kinds]\r\n")) << db << edit;
  }
}

TEST_F(FormSite, StoredTagTextIsShownNeverRun) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  StoredTagTextIsShown("shop", page, post);
  if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
  // The PostgreSQL database is shared by the whole program: fresh tables, dropped again after.
  ASSERT_EQ(Page("/pg/drop.thtml"), "dropped\r\n");
  ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
  ASSERT_EQ(Page("/pg/widen.thtml"), "widened\r\n");
  StoredTagTextIsShown("pg", page, post);
  EXPECT_EQ(Page("/pg/drop.thtml"), "dropped\r\n");
}

// A value with line breaks (a textarea's) is stored and read back byte for byte, through DBACTION
// with every quoting style (0, 1, 2 and one DBFORM never writes), on SQLite and PostgreSQL.
void LineBreaksSurvive(const std::string& db,
                       const std::function<std::string(const std::string&)>& page,
                       const std::function<std::string(const std::string&, const std::string&)>& post) {
  const std::string dir = "/" + db;
  const std::string form = "dbaction_id=f1&dbaction_src=shop._sdb&dbaction_mode=1&v_KIND=1&dbaction_charcode=";
  std::string want = "1 green 1;\r\n";
  int id = 1;
  for (const char* charcode : {"0", "1", "2", "5"}) {
    for (const std::string value : {"0\nor 1=1", "0\r\nor 1=1", "\n0\n"}) {
      EXPECT_EQ(BodyOf(post(dir + "/save.thtml", form + charcode + "&v_NAME=" + FormEncoded(value))), "saved\r\n");
      want += std::to_string(++id) + " " + value + " 1;\r\n";
    }
  }
  EXPECT_EQ(page(dir + "/list.thtml"), want) << db;
  // An edit keeps them too.
  EXPECT_EQ(BodyOf(post(dir + "/save.thtml", "dbaction_id=f1&dbaction_src=shop._sdb&dbaction_charcode=2&"
                                             "dbaction_mode=2&v_old_ID=2&v_KIND=1&v_NAME=a%0D%0A%0D%0Ab")),
            "saved\r\n");
  EXPECT_NE(page(dir + "/list.thtml").find("\r\n2 a\r\n\r\nb 1;\r\n"), std::string::npos) << db;
}

// The page's own sort order goes into the SQL as the page wrote it, whatever a request value
// equals; a value built from a page constant and a request value is the request's and is quoted.
void PageConstantsStaySql(const std::string& db,
                          const std::function<std::string(const std::string&)>& page,
                          const std::function<std::string(const std::string&, const std::string&)>& post) {
  const std::string dir = "/" + db;
  for (const char* name : {"plum", "apple"})
    EXPECT_EQ(BodyOf(post(dir + "/save.thtml", std::string("dbaction_id=f1&dbaction_src=shop._sdb&dbaction_charcode=2&"
                                                           "dbaction_mode=1&v_KIND=2&v_NAME=") + name)),
              "saved\r\n");
  const std::string byName = "3 apple 2;\r\n1 green 1;\r\n2 plum 2;\r\n";
  EXPECT_EQ(page(dir + "/sorted.thtml"), byName) << db;
  EXPECT_EQ(page(dir + "/sorted.thtml?x=name"), byName) << db;
  EXPECT_EQ(page(dir + "/sorted.thtml?name=name&sort2=name"), byName) << db;
  // "na" + "me" from the request: a quoted constant, so the rows come by id on SQLite, and
  // PostgreSQL refuses to order by a constant.
  const std::string composed = page(dir + "/composed.thtml?x=me");
  EXPECT_NE(composed, byName) << db;
  if (db == "shop") EXPECT_EQ(composed, "1 green 1;\r\n2 plum 2;\r\n3 apple 2;\r\n");
  else EXPECT_NE(composed.find("non-integer constant in ORDER BY"), std::string::npos) << composed;
  // The request's own value for the name still wins, and is still quoted.
  const std::string requested = page(dir + "/sorted.thtml?sort=name%20desc");
  EXPECT_NE(requested, "2 plum 2;\r\n1 green 1;\r\n3 apple 2;\r\n") << db;
  EXPECT_EQ(page(dir + "/list.thtml"), "1 green 1;\r\n2 plum 2;\r\n3 apple 2;\r\n") << db;
}

TEST_F(FormSite, LineBreaksReachTheTableByteForByteOnSqliteAndPostgres) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  LineBreaksSurvive("shop", page, post);
  if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
  ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
  LineBreaksSurvive("pg", page, post);
}

TEST_F(FormSite, PageConstantsGoIntoSqlAsWrittenOnSqliteAndPostgres) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  PageConstantsStaySql("shop", page, post);
  if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
  ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
  PageConstantsStaySql("pg", page, post);
}

// The outcome line of a record entry page, or "(no line)".
std::string OutcomeLine(const std::string& page) {
  const std::size_t at = page.find("<p id=\"outcome\" class=\"outcome\">");
  if (at == std::string::npos) return "(no line)";
  const std::size_t from = page.find('>', at) + 1;
  return page.substr(from, page.find("</p>", from) - from);
}

TEST_F(FormSite, RecordEntryPageFormAndExecute) {
  const std::string rec = "/forms/rec._sdb";
  const std::string form = Page(rec + "?A_MODE=upd&A_LANG=eng&KEY_FIELDS=ID%3D1");
  // A whole document, its client-side message in the dialog's language, posting to itself.
  EXPECT_TRUE(form.starts_with("<!DOCTYPE html>\r\n<html><head><meta charset=\"windows-1251\"><title>Edit the item"))
      << form;
  EXPECT_NE(form.find("var error_msg = \"Please fill in all required fields.\""), std::string::npos);
  EXPECT_NE(form.find("<form id=\"Add\" action=\"rec._sdb\" method=\"POST\""), std::string::npos);
  const std::string row =
      "<tr><td><font class=\"input\">Name:</font></td><td bgcolor=\"#F0F0F0\"><input type=\"text\" name=\"new_NAME\" "
      "maxlength=\"20\" size=\"20\" class=\"input\" value=\"green\" required=\"required\"><font color=\"red\">*</font>" +
      Hidden("old_NAME", "green") + "</td></tr>";
  EXPECT_NE(form.find("<legend>Edit the item</legend><table>" + Hidden("sdb_pattern", rec) + Hidden("A_MODE", "upd") +
                      Hidden("A_LANG", "eng") + Hidden("KEY_FIELDS", "ID=1") + Hidden("IsExec", "1") +
                      "<tr><td><font class=\"input\">Number:</font></td><td bgcolor=\"#F0F0F0\">1" +
                      Hidden("old_ID", "1") + "</td></tr>" + row),
            std::string::npos)
      << form;
  EXPECT_TRUE(form.ends_with("value=\"Update\" class=\"input\"></td></tr></table></fieldset></form>"
                             "<a href=\"javascript:window.close();\">close window</a></body></html>\r\n"));
  // The owner is the logged-on user (the anonymous user here), shown as it is.
  EXPECT_NE(Page(rec + "?A_MODE=ins").find("<input type=\"hidden\" name=\"new_OWNER\" value=\"\">"), std::string::npos);

  // A link with IsExec changes nothing: it shows the dialog.
  const std::string linked = Page(rec + "?IsExec=1&A_MODE=del&ID=1");
  EXPECT_EQ(OutcomeLine(linked), "(no line)");
  EXPECT_NE(linked.find("<form id=\"Add\""), std::string::npos);
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n");

  auto exec = [this, &rec](const std::string& body) { return OutcomeLine(BodyOf(Post(rec, "IsExec=1&" + body))); };
  const std::string saved = "\xD1\xEE\xF5\xF0\xE0\xED\xE5\xED\xEE.";  // "Сохранено."
  EXPECT_EQ(exec("A_MODE=ins&new_NAME=white&new_PRICE=2,5&new_OWNER=ann"), saved);
  EXPECT_EQ(exec("A_MODE=insby&A_LANG=eng&new_NAME=white2&new_PRICE=3"), "Saved.");
  EXPECT_EQ(exec("A_MODE=upd&A_LANG=eng&ID=3&new_NAME=grey&new_PRICE=4"), "Saved.");
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n2 white 2.5 &nbsp;;\r\n3 grey 4 &nbsp;;\r\n");
  // Not a number where a number goes, an empty required field, a name too long: nothing runs.
  EXPECT_EQ(exec("A_MODE=del&A_LANG=eng&ID=2%20or%201=1"), "Not saved.");
  EXPECT_EQ(exec("A_MODE=upd&A_LANG=eng&ID=2&new_NAME=&new_PRICE=1;delete"),
            "Please correct: Name: a value is required; Price: not a number");
  EXPECT_EQ(exec("A_MODE=upd&A_LANG=eng&ID=2&new_NAME=" + std::string(21, 'n')),
            "Please correct: Name: longer than 20 characters");
  EXPECT_EQ(exec("A_MODE=del&A_LANG=eng&ID=2"), "Saved.");
  EXPECT_EQ(exec("A_MODE=del&A_LANG=eng&ID=2"), "No such record.");
  EXPECT_EQ(exec("A_MODE=upd&ID=2&new_NAME=x"), "\xD2\xE0\xEA\xEE\xE9 \xE7\xE0\xEF\xE8\xF1\xE8 \xED\xE5\xF2.");
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n3 grey 4 &nbsp;;\r\n");
}

// The value of the attribute `name` in a tag's text (written name="value"), or empty.
std::string Attr(const std::string& tag, const std::string& name) {
  const std::size_t at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + name.size() + 3;
  return tag.substr(from, tag.find('"', from) - from);
}

// Decodes the character references a page writes, as a browser reads them.
std::string HtmlDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 8) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name.size() > 1 && name[0] == '#') out += static_cast<char>(std::stoi(name.substr(1)));
    else out += "&" + name + ";";
    i = semi;
  }
  return out;
}

// A browser's post of the record entry dialog unchanged: its inputs and textareas, each value as
// the browser reads it (a textarea drops the line break after its start tag and sends its line
// breaks as CR LF).
std::string DialogPost(const std::string& page) {
  std::string body;
  for (std::size_t lt = page.find('<'); lt != std::string::npos; lt = page.find('<', lt + 1)) {
    const std::size_t gt = page.find('>', lt);
    const std::string tag = page.substr(lt, gt - lt);
    std::string name = Attr(tag, "name"), value;
    if (tag.starts_with("<input") && !name.empty() && name != "submit") {
      value = HtmlDecoded(Attr(tag, "value"));
    } else if (tag.starts_with("<textarea")) {
      std::string text = page.substr(gt + 1, page.find("</textarea>", gt) - gt - 1);
      if (text.starts_with("\n")) text.erase(0, 1);
      for (const char c : HtmlDecoded(text))
        if (c == '\n') value += "\r\n";
        else if (c != '\r') value += c;
    } else {
      continue;
    }
    body += (body.empty() ? "" : "&") + name + "=" + FormEncoded(value);
  }
  return body;
}

// The record entry page keeps every byte: each value of a table is stored exactly as posted,
// shown again in its dialog, and a second save of the dialog without a change leaves it as it
// is; values stored earlier (percent-encoded ones among them) are shown and kept as they are.
// On the database `db` (the record entry page's for this run).
void RecordPageKeepsBytes(const std::string& db, const std::function<std::string(const std::string&)>& page,
                          const std::function<std::string(const std::string&, const std::string&)>& post,
                          const std::function<std::vector<std::string>()>& stored) {
  const std::string rec = "/" + db + "/memo._sdb";
  const std::string values[] = {
      "O'Neil \"x\"; \xC5\x81\xC3\xB3" "d\xC5\xBA", "50% off; 100%%", "%27 %22 %3B", "';--", "\"", "a\\b\\'c",
      "two\r\nlines 'q'", "\r\nleading break", "ends with break\r\n", "<b>&amp; &lt;</b>", "@BODY @ID", "$$'$$",
      "\xCF\xF0\xE8\xE2\xE5\xF2 \xAB\xEC\xE8\xF0\xBB",
  };
  // Stored earlier by another way, as the record entry page once wrote them.
  ASSERT_EQ(page("/" + db + "/memo-setup.thtml"), "ok\r\n");
  std::vector<std::string> want = {"O%27Neil %22x%22%3B \xC5\x81\xC3\xB3" "d\xC5\xBA"};
  for (const std::string& v : values) {
    EXPECT_NE(OutcomeLine(BodyOf(post(rec, "IsExec=1&A_MODE=ins&A_LANG=eng&new_BODY=" + FormEncoded(v)))),
              "(no line)");
    want.push_back(v);
  }
  EXPECT_EQ(stored(), want) << db;
  for (std::size_t id = 1; id <= want.size(); ++id) {
    const std::string dialog = page(rec + "?A_MODE=upd&A_LANG=eng&KEY_FIELDS=ID%3D" + std::to_string(id));
    const bool lines = want[id - 1].find('\n') != std::string::npos;
    EXPECT_EQ(dialog.find("<textarea") != std::string::npos, lines) << dialog;
    EXPECT_EQ(OutcomeLine(BodyOf(post(rec, DialogPost(dialog)))), "Saved.") << db << " " << id << dialog;
  }
  EXPECT_EQ(stored(), want) << db;
  // An edit and a delete of a record that is gone.
  EXPECT_EQ(OutcomeLine(BodyOf(post(rec, "IsExec=1&A_MODE=upd&A_LANG=eng&old_ID=1&new_BODY=" +
                                                FormEncoded("O'Neil \"x\"; \xC5\x81\xC3\xB3" "d\xC5\xBA")))),
            "Saved.");
  EXPECT_EQ(stored()[0], "O'Neil \"x\"; \xC5\x81\xC3\xB3" "d\xC5\xBA");
  EXPECT_EQ(OutcomeLine(BodyOf(post(rec, "IsExec=1&A_MODE=del&A_LANG=eng&old_ID=2"))), "Saved.");
  EXPECT_EQ(OutcomeLine(BodyOf(post(rec, "IsExec=1&A_MODE=del&A_LANG=eng&old_ID=2"))), "No such record.");
  EXPECT_EQ(stored().size(), want.size() - 1);
}

TEST_F(FormSite, RecordEntryPageKeepsEveryByteOnSqliteAndPostgres) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  const std::string memo =
      "{form {caption {id 1} {text Add a memo}} {caption {id 2} {text Edit the memo}} {caption {id 3} {text Delete}}}\n"
      "{sql {q {id 0} {text select id, body from memo where id=:ID}}\n"
      "  {q {id 1} {text insert into memo (@names) values (@values)}}\n"
      "  {q {id 2} {text update memo set @names_values where id=:old_ID}}\n"
      "  {q {id 3} {text delete from memo where id=:old_ID}}}\n"
      "{fields {f {name ID} {type N} {caption No} {ext H}} {f {name BODY} {type S} {caption Body} {isnull NOT NULL}}}\n";
  for (const char* db : {"shop", "pg"}) {
    if (std::string(db) == "pg") {
      if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
      Restart("pgrec");
    }
    const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
    const std::string key = std::string(db) == "pg" ? "serial" : "integer";
    dir_.Write(std::string("site/web/") + db + "/memo._sdb", memo);
    dir_.Write(std::string("site/web/") + db + "/memo-setup.thtml",
               "<SQL2 connect=\"" + connect + "\">drop table if exists memo; create table memo (id " + key +
                   " primary key, body text); insert into memo (body) values ('O%27Neil %22x%22%3B \xC5\x81\xC3\xB3"
                   "d\xC5\xBA')</SQL2>ok");
    auto stored = [&]() {
      const char* sql = "select body from memo order by id";
      return std::string(db) == "pg" ? PostgresTexts(Pg->Conn, sql) : SqliteTexts(dir_.Path() + "/prog/data/shop.db", sql);
    };
    RecordPageKeepsBytes(db, page, post, stored);
  }
}

// DBACTION's checks and outcome, through the real program on the database `db`: each check of the
// description refuses the post and names the field, an empty optional value is stored as NULL,
// and the page learns done, unchanged (no row changed), refused, failed or none, with the rows
// and the message (escaped).
void ActionOutcomes(const std::string& db, const std::function<std::string(const std::string&)>& page,
                    const std::function<std::string(const std::string&, const std::string&)>& post) {
  const std::string dir = "/" + db;
  ASSERT_EQ(page(dir + "/prod-setup.thtml"), "ok\r\n");
  const std::string form = "dbaction_id=p&dbaction_src=prod._sdb&A_LANG=eng&dbaction_mode=";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"1&v_NAME=&v_PRICE=abc&v_ADDED=31-02-2027",
       "refused||Name: a value is required; Price: not a number; Added: not a date of the form dd-mm-yyyy"},
      {"1&v_NAME=" + FormEncoded("eleven char"), "refused||Name: longer than 10 characters"},
      {"1&v_NAME=tea&v_PRICE=1,5&v_ADDED=29-2-2028", "done|1|"},
      {"1&v_NAME=" + FormEncoded("O'Neil \"x\"") + "&v_PRICE=&v_ADDED=", "done|1|"},
      {"2&v_old_ID=1&v_NAME=green&v_PRICE=2&v_ADDED=29-02-2028", "done|1|"},
      {"2&v_old_ID=99&v_NAME=gone&v_PRICE=2", "unchanged|0|No such record."},
      {"3&v_old_ID=99", "unchanged|0|No such record."},
      {"7&v_old_ID=1", "refused||Not saved."},
      {"3&v_old_ID=1%20or%201%3D1", "refused||Not saved."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BodyOf(post(dir + "/prod-save.thtml", form + c.body)), "[" + c.want + "]\r\n") << db << " " << c.body;
  // The stored rows: the empty optional values are NULL, not 0 or ''.
  EXPECT_EQ(page(dir + "/prod-list.thtml"),
            "1 green 2 2028-02-29;\r\n2 O&#39;Neil &#34;x&#34; null null;\r\n") << db;
  // The database's refusal: failed, its message escaped as text (the library's error block stands
  // where the tag stood, as before).
  const std::string reply = BodyOf(post(dir + "/prod-save.thtml", form + "1&v_NAME=green&v_PRICE=3"));
  const std::string failed = reply.substr(std::min(reply.find("[failed||"), reply.size()));
  EXPECT_TRUE(failed.starts_with("[failed||")) << reply;
  EXPECT_EQ(failed.find('"'), std::string::npos) << failed;
  EXPECT_NE(failed.find(db == "pg" ? "duplicate key" : "UNIQUE"), std::string::npos) << failed;
  // No form posted for the id; the default language of the texts is Russian.
  EXPECT_EQ(page(dir + "/prod-save.thtml"), "[none||]\r\n");
  EXPECT_EQ(BodyOf(post(dir + "/prod-save.thtml", "dbaction_id=q&dbaction_src=prod._sdb&dbaction_mode=3&v_old_ID=1")),
            "[none||]\r\n");
  EXPECT_EQ(BodyOf(post(dir + "/prod-save.thtml", "dbaction_id=p&dbaction_src=prod._sdb&dbaction_mode=3&v_old_ID=99")),
            "[unchanged|0|\xD2\xE0\xEA\xEE\xE9 \xE7\xE0\xEF\xE8\xF1\xE8 \xED\xE5\xF2.]\r\n");
}

TEST_F(FormSite, ActionChecksAndOutcomesOnSqliteAndPostgres) {
  auto page = [this](const std::string& t) { return Page(t); };
  auto post = [this](const std::string& t, const std::string& b) { return Post(t, b); };
  const std::string prod =
      "{sql {q {id 1} {text insert into prod (@names) values (@values)}}\n"
      "  {q {id 2} {text update prod set @names_values where id=:ID}}\n"
      "  {q {id 3} {text delete from prod where id=:ID}}}\n"
      "{fields {f {name ID} {type N} {caption No} {ext H}}\n"
      "  {f {name NAME} {type S} {caption Name} {maxlen 10} {isnull NOT NULL}}\n"
      "  {f {name PRICE} {type N} {caption Price}} {f {name ADDED} {type D} {caption Added}}}\n";
  for (const char* db : {"shop", "pg"}) {
    if (std::string(db) == "pg" && !Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
    const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
    const std::string key = std::string(db) == "pg" ? "serial" : "integer";
    const std::string web = std::string("site/web/") + db;
    dir_.Write(web + "/prod._sdb", prod);
    dir_.Write(web + "/prod-setup.thtml",
               "<SQL2 connect=\"" + connect + "\">drop table if exists prod; create table prod (id " + key +
                   " primary key, name varchar(40) unique, price numeric, added date)</SQL2>ok");
    dir_.Write(web + "/prod-save.thtml", "<DBACTION id=\"p\" connect=\"" + connect +
                                             "\">[@dbaction_result|@dbaction_rows|@dbaction_message]");
    dir_.Write(web + "/prod-list.thtml",
               "<SQL2 connect=\"" + connect + "\" rowdest=\"../prod-row.html\">select id, name, "
               "coalesce(cast(price as varchar(20)), 'null') as price, "
               "coalesce(to_char(added, 'yyyy-mm-dd'), 'null') as added from prod order by id</SQL2>");
    dir_.Write("site/web/prod-row.html", "@ID @NAME @PRICE @ADDED;");
    ActionOutcomes(db, page, post);
  }
  // On a UTF-8 site a length is counted in characters: ten letters of two bytes each fit a
  // maxlen of 10, eleven do not.
  Restart("shop", "Site_Charset=utf-8\n");
  for (const char* db : {"shop", "pg"}) {
    if (std::string(db) == "pg" && !Pg->Started) continue;
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "\xC5\x81";
    const std::string form = "dbaction_id=p&dbaction_src=prod._sdb&A_LANG=eng&dbaction_mode=1&v_NAME=";
    EXPECT_EQ(BodyOf(Post(std::string("/") + db + "/prod-save.thtml", form + FormEncoded(ten))), "[done|1|]\r\n") << db;
    EXPECT_EQ(BodyOf(Post(std::string("/") + db + "/prod-save.thtml", form + FormEncoded(ten + "x"))),
              "[refused||Name: longer than 10 characters]\r\n") << db;
  }
}

TEST_F(FormSite, BrokenDescriptionIsAServerError) {
  for (const char* target : {"/menu.thtml", "/forms/broken._sdb?A_MODE=ins"}) {
    const std::string reply = Get(server_->Port(), target);
    EXPECT_EQ(StatusOf(reply).substr(0, 12), "HTTP/1.1 500") << target;
    EXPECT_NE(BodyOf(reply).find("line 2"), std::string::npos) << reply;
  }
  // The server goes on serving.
  EXPECT_EQ(Page("/shop/list.thtml"), "1 green 1;\r\n");
}

// The name="..." value="..." pairs of a form's input elements and the selected option of each
// select element, in page order: what a browser posts when nothing is changed.
std::vector<std::pair<std::string, std::string>> FormFields(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::size_t lt = page.find('<'); lt != std::string::npos; lt = page.find('<', lt + 1)) {
    const std::string tag = page.substr(lt, page.find('>', lt) - lt);
    if (tag.starts_with("<input") && !Attr(tag, "name").empty()) {
      fields.emplace_back(Attr(tag, "name"), Attr(tag, "value"));
    } else if (tag.starts_with("<select")) {
      const std::size_t end = page.find("</select>", lt);
      const std::size_t chosen = page.find(" selected>", lt);
      std::string value;
      if (chosen < end) value = Attr(page.substr(page.rfind("<option", chosen), chosen - page.rfind("<option", chosen)), "value");
      fields.emplace_back(Attr(tag, "name"), value);
    }
  }
  return fields;
}

// One text of the PostgreSQL database `conn`, read in UTF-8.
std::string PostgresValue(const std::string& conn, const std::string& sql) {
  std::string out = "(no value)";
  PGconn* pg = PQconnectdb((conn + " client_encoding=UTF8").c_str());
  if (PQstatus(pg) == CONNECTION_OK) {
    PGresult* r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) out.assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    PQclear(r);
  }
  PQfinish(pg);
  return out;
}

// The demo site set up by its own script for PostgreSQL: the catalogue in a UTF-8 database,
// where names with letters outside code page 1251 are listed, edited through the DBFORM form
// and DBACTION and through the record entry page, and saved back byte for byte.
TEST(DemoSite, RunsOnPostgresAndSavesNamesOutsideCodePage1251Unchanged) {
  if (!Pg->Started) GTEST_SKIP() << "no PostgreSQL server";
  const TTempDir d;
  fs::create_directories(d.Path() + "/prog/lib-db");
  fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", d.Path() + "/prog/lib-db/dbgate.so");
  fs::copy(TESSERA_SOURCE_DIR "/examples/demo", d.Path() + "/site", fs::copy_options::recursive);
  const std::string conn = Pg->Conn + " user=tessera password=secret";
  ASSERT_EQ(std::system(("DEMO_DB=postgres DEMO_PG='" + conn + "' " TESSERA_SOURCE_DIR "/scripts/demo-setup " +
                         d.Path() + "/prog " + d.Path() + "/prog/tessera.ini >/dev/null").c_str()),
            0);
  TServer server(d.Path() + "/prog", d.Path() + "/home");
  ASSERT_TRUE(server.Start({"--headless", "--root", d.Path() + "/site", "--port", "0"}));
  auto page = [&](const std::string& target) { return BodyOf(Get(server.Port(), target, "Connection: close\r\n")); };

  const std::string matcha = "Matcha \xE6\x8A\xB9\xE8\x8C\xB6", lodz = "\xC5\x81\xC3\xB3" "d\xC5\xBA Hot Chocolate";
  const std::string gyor = "Gy\xC5\x91r \xC5\x90szi Blend";  // Győr Őszi Blend
  const std::string last = page("/products.thtml?p=2");
  for (const std::string& want : {matcha, lodz, std::string("<td class=\"num\">5.30</td><td>2026-12-02</td>")})
    EXPECT_NE(last.find(want), std::string::npos) << want << "\n" << last;
  EXPECT_NE(page("/products.thtml?p=1").find(gyor), std::string::npos);

  // The edit form shows the record as stored; posted back with a new name, it saves that name.
  const std::string form = page("/edit.thtml?mode=2&id=15");
  EXPECT_NE(form.find("value=\"" + gyor + "\""), std::string::npos) << form;
  EXPECT_NE(form.find("name=\"v_ADDED\" value=\"03-12-2026\""), std::string::npos) << form;
  const std::string renamed = "Gy\xC5\x91r \xC5\x90szi \xE6\x8A\xB9\xE8\x8C\xB6 \xC5\x81\xC3\xB3" "d\xC5\xBA";  // Győr Őszi 抹茶 Łódź
  std::string body;
  for (auto [name, value] : FormFields(form)) {
    if (name == "v_NAME") value = renamed;
    body += (body.empty() ? "" : "&") + name + "=" + FormEncoded(value);
  }
  const std::string saved = Http(server.Port(), "POST /save.thtml HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\n"
                                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(BodyOf(saved).find("id=\"saved\""), std::string::npos) << saved;
  EXPECT_EQ(PostgresValue(conn, "select name || '|' || to_char(added, 'dd-mm-yyyy') || '|' || price from products "
                                "where id = 15"),
            renamed + "|03-12-2026|5.60");
  EXPECT_NE(page("/product.thtml?id=15").find("<dd id=\"detail-name\">" + renamed + "</dd>"), std::string::npos);

  // The record entry page of a category: its form, an update and an insert.
  EXPECT_NE(page("/forms/category._sdb?A_MODE=upd&A_LANG=eng&KEY_FIELDS=ID%3D3").find("value=\"Cocoa\""),
            std::string::npos);
  const std::string cocoa = "Cocoa \xC5\x90 \xE6\x8A\xB9\xE8\x8C\xB6";
  auto post = [&](const std::string& target, const std::string& body) {
    return BodyOf(Http(server.Port(), "POST " + target + " HTTP/1.1\r\nHost: test.local\r\nConnection: close\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  EXPECT_NE(post("/forms/category._sdb", "IsExec=1&A_MODE=upd&A_LANG=eng&old_ID=3&new_NAME=" + FormEncoded(cocoa))
                .find(">Saved.</p>"),
            std::string::npos);
  EXPECT_NE(post("/forms/category._sdb", "IsExec=1&A_MODE=ins&A_LANG=eng&new_NAME=" + FormEncoded(lodz)).find(">Saved.</p>"),
            std::string::npos);
  EXPECT_EQ(PostgresValue(conn, "select string_agg(id || ' ' || name, ',' order by id) from categories"),
            "1 Tea,2 Coffee,3 " + cocoa + ",4 " + lodz);
  const std::string categories = page("/categories.thtml");
  EXPECT_NE(categories.find(cocoa + "</a></td><td class=\"num\">4</td>"), std::string::npos) << categories;
  EXPECT_EQ(server.Stop(), 0);
}

// The places of a page where a value can land, for a request value (@V) or a field (@NAME).
std::string Contexts(const std::string& token) {
  return "<p id=\"text\">" + token + "</p><p id=\"dq\" title=\"" + token + "\">a</p><p id=\"sq\" title='" + token +
         "'>b</p><p id=\"uq\" title=" + token + ">c</p><a id=\"start\" href=\"" + token +
         "\">d</a><a id=\"query\" href=\"/find?n=1&amp;q=" + token + "\">e</a><script>var inString = \"" + token +
         "\", inQuotes = '" + token + "';</script><style>#text::after { content: \"" + token +
         "\" }</style><p id=\"ev\" onclick=\"window.fromHandler = '" + token + "'\">f</p><p id=\"css\" style=\"color: " +
         token + "\">g</p>\r\n";
}

// The bytes a value may never bring into a page: its own tags, quotes that end an attribute, a
// script URL, a NUL. (That the values read back as sent, line separators in
// script among them, the browser test shows.) A page shows a hostile value with as many of each as with a plain one.
std::vector<std::size_t> Shape(const std::string& page) {
  std::string lower;
  for (char c : page) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::size_t> counts;
  for (char c : {'<', '>', '"', '\''}) counts.push_back(std::count(page.begin(), page.end(), c));
  const auto occurrences = [&](std::string_view word) {
    std::size_t n = 0;
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) ++n;
    return n;
  };
  std::size_t scriptUrls = 0;  // a script URL where a URL attribute begins
  for (std::string_view attr : {"href=", "src=", "action="})
    for (std::string_view quote : {"", "\"", "'"}) scriptUrls += occurrences(std::string(attr) + std::string(quote) + "javascript:");
  counts.push_back(scriptUrls);
  counts.push_back(occurrences(std::string_view("\0", 1)));
  return counts;
}

// Each hostile value reaches each place of a page from the request and, stored, through SQL2,
// SQL, DBFORM modes 1 to 3, the record entry page and the error block, on SQLite and
// PostgreSQL: the page keeps the shape it has with a plain value.
TEST_F(FormSite, HostileValuesKeepThePageAsItsAuthorWroteIt) {
  const std::string hostile[] = {
      "<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "' onmouseover='alert(1)",
      "javascript:alert(1)", "</script><script>alert(1)</script>", "</style><img src=x onerror=alert(1)>",
      "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "&lt;b&gt; &amp; &#39;", "<IF flag=\"1\" value=\"1\">TAGWORD</IF>",
      "O'Brien \"quoted\" `tick` ${x}", "\";alert(1);//", "\r\n<b>", std::string("x\0y", 3)};
  ASSERT_EQ(Page("/pg/setup.thtml"), "done\r\n");
  dir_.Write("site/web/ctx.thtml", Contexts("@v"));
  dir_.Write("site/web/ctxrow.html", Contexts("@NAME"));
  for (const char* db : {"shop", "pg"}) {
    const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
    const bool pg = std::string(db) == "pg";
    dir_.Write(std::string("site/web/") + db + "/store.thtml",
               std::string("<SQL2 connect=\"") + connect + "\">" +
                   (pg ? "alter table item alter column name type varchar(200); "
                         "alter table kind alter column title type varchar(200); " : "") +
                   "update item set name = '@v' where id = 1; update kind set title = '@v' where id = 2</SQL2>stored");
    dir_.Write(std::string("site/web/") + db + "/rows.thtml",
               "<SQL2 connect=\"" + connect + "\" rowdest=\"../ctxrow.html\">select id, name from item where id = 1"
               "</SQL2><SQL connect=\"" + connect + "\" rowdest=\"../ctxrow.html\">select id, name from item where "
               "id = 1</SQL>");
    dir_.Write(std::string("site/web/") + db + "/err.thtml",
               "<SQL2 connect=\"" + connect + "\" rowdest=\"../row.html\">" +
                   (pg ? "select cast('@v' as integer) as id" : "select to_date('@v', 'dd-mm-yyyy') as id from dual") +
                   "</SQL2>");
  }
  const auto pagesOf = [&](const std::string& value) {
    std::vector<std::pair<std::string, std::string>> pages;
    const std::string v = FormEncoded(value);
    pages.emplace_back("request", Page("/ctx.thtml?v=" + v));
    for (const std::string db : {"shop", "pg"}) {
      // A NUL cannot be written into an SQL literal: the statement is not sent.
      if (value.find('\0') == std::string::npos) {
        EXPECT_EQ(Page("/" + db + "/store.thtml?v=" + v), "stored\r\n") << db;
      }
      pages.emplace_back(db + " rows", Page("/" + db + "/rows.thtml"));
      pages.emplace_back(db + " add form", Page("/" + db + "/add.thtml"));
      pages.emplace_back(db + " edit form", Page("/" + db + "/edit.thtml?mode=2&id=1"));
      pages.emplace_back(db + " delete form", Page("/" + db + "/edit.thtml?mode=3&id=1"));
      pages.emplace_back(db + " error block", Page("/" + db + "/err.thtml?v=" + v));
    }
    pages.emplace_back("record page", Page("/forms/rec._sdb?A_MODE=upd&KEY_FIELDS=ID%3D1"));
    return pages;
  };
  const auto plain = pagesOf("plain");
  // A value with a line break is edited in a textarea: such pages have a two-line plain twin.
  const auto plainLines = pagesOf("plain\r\nlines");
  EXPECT_NE(plain[0].second.find("<p id=\"text\">plain</p>"), std::string::npos) << plain[0].second;
  EXPECT_NE(plain[1].second.find("<p id=\"text\">plain</p>"), std::string::npos) << plain[1].second;
  EXPECT_NE(plain[5].second.find("<h2><font color=\"red\">"), std::string::npos) << plain[5].second;
  for (const std::string& value : hostile) {
    const auto pages = pagesOf(value);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (value.find('\0') != std::string::npos && pages[i].first.ends_with("error block")) {
        EXPECT_EQ(pages[i].second, "");  // a NUL cannot be written into SQL: nothing is sent
        continue;
      }
      // A value too long for the record page's field, or a NUL that was not stored: the plain
      // value's rows stand there still; either way the shape is the plain page's.
      const bool textarea = pages[i].second.find("<textarea") != std::string::npos &&
                            plain[i].second.find("<textarea") == std::string::npos;
      EXPECT_EQ(Shape(pages[i].second), Shape((textarea ? plainLines : plain)[i].second))
          << pages[i].first << " <- " << value << "\n"
                                                                << pages[i].second;
      EXPECT_EQ(pages[i].second.find(">TAGWORD<"), std::string::npos) << pages[i].first;  // no IF ran
    }
  }
}

// Data-changing requests another site makes a browser send are refused; programs and the
// site's own pages pass.
TEST_F(FormSite, CrossSitePostsAndExecLinksAreRefused) {
  const std::string body = "dbaction_id=f1&dbaction_src=shop._sdb&dbaction_charcode=0&dbaction_mode=1&v_NAME=x&v_KIND=1";
  const auto post = [&](const std::string& headers) {
    return Http(server_->Port(), "POST /shop/save.thtml HTTP/1.1\r\nHost: test.local\r\n" + headers +
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto rows = [&] {
    const std::string list = Page("/shop/list.thtml");
    return std::count(list.begin(), list.end(), ';');
  };
  const long before = rows();
  EXPECT_EQ(StatusOf(post("Sec-Fetch-Site: cross-site\r\nOrigin: http://evil.example\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusOf(post("Origin: http://evil.example\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusOf(post("Sec-Fetch-Site: same-site\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(server_->WaitForLine("Cross-site request refused: POST /shop/save.thtml from 127.0.0.1:"));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(BodyOf(post("")), "saved\r\n");  // no header: a program
  EXPECT_EQ(BodyOf(post("Sec-Fetch-Site: same-origin\r\nOrigin: http://test.local\r\n")), "saved\r\n");
  EXPECT_EQ(BodyOf(post("Origin: http://test.local\r\n")), "saved\r\n");
  EXPECT_EQ(rows(), before + 3);
  // A record entry page's delete posted from another site, or its IsExec link followed from
  // one: nothing is deleted. The site's own post deletes.
  const std::string del = "IsExec=1&A_MODE=del&ID=1";
  const auto recordPost = [&](const std::string& headers) {
    return Http(server_->Port(), "POST /forms/rec._sdb HTTP/1.1\r\nHost: test.local\r\n" + headers +
                                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                     std::to_string(del.size()) + "\r\n\r\n" + del);
  };
  EXPECT_EQ(StatusOf(recordPost("Sec-Fetch-Site: cross-site\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(StatusOf(Http(server_->Port(), "GET /forms/rec._sdb?" + del +
                                               " HTTP/1.1\r\nHost: test.local\r\nSec-Fetch-Site: cross-site\r\n\r\n")),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(rows(), before + 3);
  EXPECT_EQ(StatusOf(recordPost("Sec-Fetch-Site: same-origin\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(rows(), before + 2);
  // Reading pages is never refused.
  EXPECT_EQ(StatusOf(Get(server_->Port(), "/shop/list.thtml", "Sec-Fetch-Site: cross-site\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tessera::e2e
