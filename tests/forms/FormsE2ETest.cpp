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
class TPgEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "forms-pg-XXXXXX").string();
    Dir = ::mkdtemp(tmpl.data());
    fs::permissions(Dir, fs::perms::all);  // the postgres user reaches its folder below
    const int port = FreePort();
    Started = std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server start ") + Dir.string() + " " +
                           std::to_string(port)).c_str()) == 0;
    Conn = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=shop";
  }
  void TearDown() override {
    if (Started) std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server stop ") + Dir.string()).c_str());
    fs::remove_all(Dir);
  }
  fs::path Dir;
  bool Started = false;
  std::string Conn;
};
TPgEnv* Pg = static_cast<TPgEnv*>(::testing::AddGlobalTestEnvironment(new TPgEnv));

// A program folder with dbgate and the databases "shop" (SQLite) and "pg" (PostgreSQL), the
// record entry pages set to "shop", and a site with the form pages.
class FormSite : public ::testing::Test {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    fs::create_directories(d.Path() + "/prog/lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", d.Path() + "/prog/lib-db/dbgate.so");
    d.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\npg=" + Pg->Conn + "\n");
    d.Write("prog/data/shop.db", "");
    d.Write("prog/tessera.ini", "[Main]\nRecordPage_Database=shop\nRecordPage_User=nobody\n");
    d.Write("site/web/forms/rec._sdb", ReadFile(TESSERA_SOURCE_DIR "/tests/pages/site/forms/rec._sdb"));
    d.Write("site/web/forms/broken._sdb", ReadFile(TESSERA_SOURCE_DIR "/tests/pages/site/forms/broken._sdb"));
    for (const char* db : {"shop", "pg"}) {
      const std::string connect = std::string("dblib:dbgate,sid:") + db + ",u:tessera,p:secret";
      const std::string key = std::string(db) == "pg" ? "serial" : "integer";
      d.Write(std::string("site/web/") + db + "/shop._sdb", ReadFile(TESSERA_SOURCE_DIR "/tests/forms/site/shop._sdb"));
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

// The bodies of the table note in id order, read straight from the database.
std::vector<std::string> SqliteNotes(const std::string& file) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select body from note order by id", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::vector<std::string> PostgresNotes(const std::string& conn) {
  std::vector<std::string> out;
  const std::string info = conn + " user=tessera password=secret client_encoding=WIN1251";
  PGconn* pg = PQconnectdb(info.c_str());
  if (PQstatus(pg) == CONNECTION_OK) {
    PGresult* r = PQexec(pg, "select body from note order by id");
    for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i)
      out.emplace_back(PQgetvalue(r, i, 0), PQgetlength(r, i, 0));
    PQclear(r);
  }
  PQfinish(pg);
  return out;
}

// A quote-heavy corpus stored through DBACTION in every quoting style reads back from the table
// as it was posted: exactly in the styles that spell quotes with chr (0, the default that DBFORM
// writes without a charcode attribute, and 2), with the quotes percent-encoded in style 1 and in
// styles DBFORM never writes.
TEST_F(FormSite, QuoteCorpusReadsBackInEveryStyle) {
  const std::string corpus[] = {
      "Kid's toy", "'", "''", "\"", "say \"hi\"", "O'Brien; drop table note; --", "';", "\"';--",
      "50% off", "100%%", "a\\b\\'c", "back\\", "'+chr(39)+'", "x'+'y", "||chr(34)||", "$$'$$",
      "E'\\''", "\xCF\xF0\xE8\xE2\xE5\xF2 '\xEC\xE8\xF0' \xAB\xE4\xEE\xEC\xBB", "\xFF'\xA0\"",
      "line1\nline2", "line1\r\nline2 'two'", "tab\there",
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
        std::string stored = value;
        if (style == 1 || style == 7) {
          stored.clear();
          for (const char c : value) stored += c == '\'' ? "%27" : c == '"' ? "%22" : std::string(1, c);
        }
        want.push_back(stored);
      }
    }
    const std::vector<std::string> got = std::string(db) == "pg"
                                              ? PostgresNotes(Pg->Conn)
                                              : SqliteNotes(dir_.Path() + "/prog/data/shop.db");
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
  const std::string form = "dbaction_id=f1&dbaction_src=shop._sdb&dbaction_charcode=2&dbaction_mode=";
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

TEST_F(FormSite, RecordEntryPageFormAndExecute) {
  const std::string rec = "/forms/rec._sdb";
  const std::string form = Page(rec + "?A_MODE=upd&A_LANG=eng&KEY_FIELDS=ID%3D1");
  const std::string row =
      "<tr><td><font class=\"input\">Name:</font></td><td bgcolor=\"#F0F0F0\"><input type=\"text\" name=\"new_NAME\" "
      "maxlength=\"20\" size=\"20\" class=\"input\" value=\"green\" required=\"required\"><font color=\"red\">*</font>" +
      Hidden("old_NAME", "green") + "</td></tr>";
  EXPECT_NE(form.find("<legend>Edit the item</legend><table>" + Hidden("sdb_pattern", rec) + Hidden("A_MODE", "upd") +
                      "<tr><td><font class=\"input\">Number:</font></td><td bgcolor=\"#F0F0F0\">1" +
                      Hidden("old_ID", "1") + "</td></tr>" + row),
            std::string::npos)
      << form;
  EXPECT_TRUE(form.ends_with("value=\"Update\" class=\"input\"></td></tr></table></fieldset></form>"
                             "<a href=\"javascript:window.close();\">close window</a>"));
  // The owner comes from the logged-on user (the anonymous user here), quoted as SQL text.
  EXPECT_NE(Page(rec + "?A_MODE=ins").find("<input type=\"hidden\" name=\"new_OWNER\" value=\"''\">"), std::string::npos);

  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=ins&new_NAME=white&new_PRICE=2,5&new_OWNER=ann"), "");
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=insby&new_NAME=white2&new_PRICE=3"), "");
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=upd&ID=3&new_NAME=grey&new_PRICE=4"), "");
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n2 white 2.5 ann;\r\n3 grey 4 &nbsp;;\r\n");
  // Not a number where a number goes: nothing runs.
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=del&ID=2%20or%201=1"), "");
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=upd&ID=2&new_NAME=x&new_PRICE=1;delete"), "");
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=del&ID=2"), "");
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n3 grey 4 &nbsp;;\r\n");
  // A value with line breaks keeps every byte, posted as a form or in the query.
  EXPECT_EQ(BodyOf(Post(rec, "IsExec=1&A_MODE=upd&ID=3&new_PRICE=4&new_NAME=0%0D%0Aor%201%3D1")), "");
  EXPECT_EQ(Page(rec + "?IsExec=1&A_MODE=ins&new_NAME=0%0Aor%201%3D1%0A&new_PRICE=5"), "");
  EXPECT_EQ(Page("/list.thtml"), "1 green 0 &nbsp;;\r\n3 0\r\nor 1=1 4 &nbsp;;\r\n4 0\nor 1=1\n 5 &nbsp;;\r\n");
  // The edit form shows it again as it is stored.
  EXPECT_NE(Page(rec + "?A_MODE=upd&KEY_FIELDS=ID%3D3").find("value=\"0\r\nor 1=1\""), std::string::npos);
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
  auto attr = [](const std::string& tag, const std::string& name) {
    const std::size_t at = tag.find(" " + name + "=\"");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 3;
    return tag.substr(from, tag.find('"', from) - from);
  };
  for (std::size_t lt = page.find('<'); lt != std::string::npos; lt = page.find('<', lt + 1)) {
    const std::string tag = page.substr(lt, page.find('>', lt) - lt);
    if (tag.starts_with("<input") && !attr(tag, "name").empty()) {
      fields.emplace_back(attr(tag, "name"), attr(tag, "value"));
    } else if (tag.starts_with("<select")) {
      const std::size_t end = page.find("</select>", lt);
      const std::size_t chosen = page.find(" selected>", lt);
      std::string value;
      if (chosen < end) value = attr(page.substr(page.rfind("<option", chosen), chosen - page.rfind("<option", chosen)), "value");
      fields.emplace_back(attr(tag, "name"), value);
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
  EXPECT_EQ(page("/forms/category._sdb?IsExec=1&A_MODE=upd&old_ID=3&new_NAME=" + FormEncoded(cocoa)), "");
  EXPECT_EQ(page("/forms/category._sdb?IsExec=1&A_MODE=ins&new_NAME=" + FormEncoded(lodz)), "");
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
      EXPECT_EQ(Shape(pages[i].second), Shape(plain[i].second)) << pages[i].first << " <- " << value << "\n"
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
  // A record entry page's IsExec link followed from another site: nothing is deleted.
  const std::string exec = "GET /forms/rec._sdb?IsExec=1&A_MODE=del&ID=1 HTTP/1.1\r\nHost: test.local\r\n";
  EXPECT_EQ(StatusOf(Http(server_->Port(), exec + "Sec-Fetch-Site: cross-site\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(rows(), before + 3);
  EXPECT_EQ(StatusOf(Http(server_->Port(), exec + "Sec-Fetch-Site: same-origin\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(rows(), before + 2);
  // Reading pages is never refused.
  EXPECT_EQ(StatusOf(Get(server_->Port(), "/shop/list.thtml", "Sec-Fetch-Site: cross-site\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tessera::e2e
