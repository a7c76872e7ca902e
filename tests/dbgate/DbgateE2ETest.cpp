// Pages with SQL tags through the real program, its lib-db holding dbgate and an SQLite
// database: rows in a browser, and request values that try to rewrite the statement.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// Each test gets its own program folder and site: SetUp writes the library, its settings, an empty
// database and the pages, starts the server, and requests setup.thtml once to create and fill the
// table. The tests then request pages whose SQL tags take values from the query string, and
// compare the bodies byte for byte. The database is a file in that folder, so its rows outlive a
// server restart within a test. TearDown expects a clean exit.
class SqlSite : public ::testing::Test, protected TSiteHost {
 protected:
  void SetUp() override {
    const TTempDir& d = dir_;
    fs::create_directories(d.Path() + "/prog/lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", d.Path() + "/prog/lib-db/dbgate.so");
    d.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\n");
    // A file that is no library must not keep the server from starting.
    d.Write("prog/lib-db/broken.so", "no library");
    // SQLite takes a zero-length file as an empty database.
    d.Write("prog/data/shop.db", "");
    d.Write("site/web/setup.thtml",
            "<SQL2 connect=\"dblib:dbgate,sid:shop\">create table item (id integer, name varchar(20));"
            "insert into item values (1, 'tea'); insert into item values (2, 'coffee');"
            "insert into item values (3, 'cocoa')</SQL2>done");
    // Filled in once for each row; the leading comment line does not reach the page, and the line
    // end arrives as CRLF.
    d.Write("site/web/row.html", "<!-- one item -->\n<tr><td>@ID</td><td>@NAME</td></tr>\n");
    d.Write("site/web/byid.thtml",
            "<table><SQL2 connect=\"dblib:dbgate,sid:shop\" rowdest=\"row.html\">"
            "select id, name from item where id = @id order by id</SQL2></table>");
    // Here the value lands inside a quoted literal, while byid.thtml uses it bare. The upper-case
    // library name must still find dbgate. The page attribute takes the page number from p,
    // counted from 0, with two rows to a page.
    d.Write("site/web/byname.thtml",
            "<table><SQL connect=\"dblib:DBGATE,sid:shop\" rowdest=\"row.html\" page=\"@p;2\">"
            "select id, name from item where name like '@name%' order by id</SQL></table>");
    ASSERT_TRUE(StartSite());
    // Must run before any test reads item, and only once, as creating the table again would fail.
    ASSERT_EQ(BodyOf(Get(server_->Port(), "/setup.thtml")), "done\r\n");
  }
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }

  std::string Page(const std::string& target) { return BodyOf(Get(server_->Port(), target)); }
};

TEST_F(SqlSite, ShowsRowsAndListsTheLibrary) {
  EXPECT_TRUE(server_->WaitForLine("dbgate {no description}"));
  EXPECT_EQ(Page("/byid.thtml?id=2"), "<table><tr><td>2</td><td>coffee</td></tr>\r\n</table>\r\n");
  EXPECT_EQ(Page("/byname.thtml?name=c&p=0"),
            "<table><tr><td>2</td><td>coffee</td></tr>\r\n<tr><td>3</td><td>cocoa</td></tr>\r\n</table>\r\n");
  // An empty name leaves the pattern '%', which matches all three rows; page 1 skips tea and
  // coffee.
  EXPECT_EQ(Page("/byname.thtml?name=&p=1"), "<table><tr><td>3</td><td>cocoa</td></tr>\r\n</table>\r\n");
}

TEST_F(SqlSite, RequestValuesCannotRewriteTheStatement) {
  const std::string none = "<table></table>\r\n";
  // The first three aim at the bare number, the last two at the quoted literal. Pasted in as text,
  // "1 or 1=1" would list every item and "2--" would still find coffee, so an empty table shows
  // that neither happened.
  const char* attempts[] = {
      "/byid.thtml?id=1%20or%201=1",
      "/byid.thtml?id=0%20union%20select%2099,%27x%27",
      "/byid.thtml?id=2--",
      "/byname.thtml?name=x%27%20or%20%271%27=%271&p=0",   // tries to end the quoted literal
      "/byname.thtml?name=%25%27;delete%20from%20item;--&p=0",
  };
  for (const char* target : attempts) EXPECT_EQ(Page(target), none) << target;
  // Every row is still there.
  EXPECT_EQ(Page("/byname.thtml?name=&p=0"),
            "<table><tr><td>1</td><td>tea</td></tr>\r\n<tr><td>2</td><td>coffee</td></tr>\r\n</table>\r\n");
}

// Replies name the site's charset. A UTF-8 site gets the library's error blocks in UTF-8, and
// SQLite text, letters outside code page 1251 included, passes as it is written.
TEST_F(SqlSite, RepliesCarryTheSiteCharset) {
  const std::string reply = Get(port_, "/byid.thtml?id=1");
  EXPECT_NE(reply.find("Content-Type: text/html; charset=windows-1251\r\n"), std::string::npos) << reply;
  // Stopped first so that the next start picks up the new settings file.
  ASSERT_EQ(StopSite(), 0);

  dir_.Write("prog/tessera.ini", "[Main]\nSite_Charset=utf-8\n");
  dir_.Write("site/web/bad.thtml", "<SQL2 connect=\"dblib:dbgate,sid:shop\">select x from nothing</SQL2>");
  ASSERT_TRUE(StartSite());
  // The literal is split before the d because a hex escape takes in every hex digit that follows
  // it.
  const std::string name = "\xE6\x8A\xB9\xE8\x8C\xB6 \xC5\x81\xC3\xB3" "d\xC5\xBA";  // 抹茶 Łódź
  // The tags run in page order, so the select already sees the new name.
  dir_.Write("site/web/utf8.thtml", "<SQL2 connect=\"dblib:dbgate,sid:shop\">update item set name = '" + name +
                                        "' where id = 3</SQL2><table><SQL2 connect=\"dblib:dbgate,sid:shop\" "
                                        "rowdest=\"row.html\">select id, name from item where id = 3</SQL2></table>");
  const std::string utf8 = Get(port_, "/utf8.thtml");
  EXPECT_NE(utf8.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << utf8;
  EXPECT_EQ(BodyOf(utf8), "<table><tr><td>3</td><td>" + name + "</td></tr>\r\n</table>\r\n");
  // "Ошибка базы данных" in UTF-8.
  EXPECT_NE(Page("/bad.thtml").find("\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 \xD0\xB1\xD0\xB0\xD0\xB7"
                                   "\xD1\x8B \xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD1\x85<br>"),
            std::string::npos);
}

}  // namespace
}  // namespace tessera::e2e
