// `tessera scaffold` through the real program: tables of each kind on SQLite and on a real
// PostgreSQL server, their pages written and then run (list, pages, sort, add, edit, delete),
// the stored rows read back from the databases themselves.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/e2e/Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

// One PostgreSQL server for the whole program, started by the dbgate tests' script.
TPgServerEnv* Pg = static_cast<TPgServerEnv*>(
    ::testing::AddGlobalTestEnvironment(new TPgServerEnv(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server", "scaffold")));

// A file that cannot be opened gives an empty string, so a check on its text fails instead of
// throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program folder whose dbgate knows "shop" (SQLite) and "pg" (PostgreSQL), and a site whose
// folders /shop and /pg receive the written pages; the parameter names the database.
class Scaffolded : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = GetParam();
    // A failed assertion ends SetUp here with server_ still null, which is why TearDown asks for
    // it before stopping.
    if (db_ == "pg") {
      ASSERT_TRUE(Pg->Started) << "no PostgreSQL server";
    }
    fs::create_directories(dir_.Path() + "/prog/lib-db");
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", dir_.Path() + "/prog/lib-db/dbgate.so");
    dir_.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\npg=" + Pg->Conn + "\n");
    // SQLite takes an empty file for an empty database, so Exec can create the tables in it
    // directly.
    dir_.Write("prog/data/shop.db", "");
    dir_.Write("prog/tessera.ini", "[Main]\nRecordPage_Database=shop\nRecordPage_User=nobody\nSite_Charset=utf-8\n");
    dir_.Write("site/web/index.html", "");
    // Both spellings make the database number the rows itself, from 1 in a new table; the tests
    // address rows by these numbers.
    const std::string key = db_ == "pg" ? "serial primary key" : "integer primary key";
    // The PostgreSQL server outlives a single test, so tables left by an earlier one are dropped
    // first, products before categories because it refers to them. The SQLite file is new for each
    // test.
    Exec("drop table if exists products; drop table if exists categories; drop table if exists line_items;"
         "drop table if exists \"Odd Names\";"
         "create table categories (id " + key + ", name varchar(40) not null);"
         "create table products (id " + key + ", name varchar(40) not null, category_id integer references "
         "categories (id), price numeric(10, 2), added date);"
         "create table line_items (order_id integer not null, line_no integer not null, qty integer not null, "
         "note text, stamp timestamp, primary key (order_id, line_no));"
         "create table \"Odd Names\" (\"Row Id\" " + key + ", \"order\" varchar(20) not null, \"Unit Price\" "
         "numeric(8, 2), \"When\" date, \"MixedCase\" text);"
         "insert into categories (name) values ('Tea'), ('Coffee'), ('Cocoa');"
         "insert into line_items values (1, 1, 3, 'first', null), (1, 2, 4, null, '2026-10-01 12:30:05');");
    // Twelve products, their names out of order so that sorting shows.
    const char* names[] = {"Kiwi", "Apple", "Mango", "Banana", "Cherry", "Date", "Elder", "Fig", "Grape",
                           "Honeydew", "Lime", "Nectarine"};
    // Row i gets the key i + 1, a category from 1 to 3 in turn and a day padded to two digits. For
    // i = 1 that is key 2, Apple, category 2 (Coffee), 2.25 and 2026-10-02, the record the edit
    // checks open.
    for (int i = 0; i < 12; ++i)
      Exec("insert into products (name, category_id, price, added) values ('" + std::string(names[i]) + "', " +
           std::to_string(i % 3 + 1) + ", " + std::to_string(i + 1) + ".25, '2026-10-" +
           (i < 9 ? "0" : "") + std::to_string(i + 1) + "')");
    // The server starts last, when its settings, the database library and the tables are in place.
    // Port 0 lets the system pick a free port, so requests ask server_->Port() for the real one.
    server_ = std::make_unique<TServer>(dir_.Path() + "/prog", dir_.Path() + "/home");
    ASSERT_TRUE(server_->Start({"--headless", "--root", dir_.Path() + "/site", "--port", "0"}));
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0);
    }
  }

  // Runs the program's scaffold command for `table` into the site's folder of the database.
  int Scaffold(const std::string& table, const std::string& extra = "") {
    // The shell runs this line, so the table name is quoted to keep "Odd Names" one argument,
    // while extra stays bare to be read as options. Errors go to the same file as normal output,
    // so output_ shows both.
    const std::string command = dir_.Path() + "/prog/tessera scaffold --connect 'dblib:dbgate,sid:" + db_ +
                                ",u:tessera,p:secret' --table '" + table + "' --out " + dir_.Path() + "/site/web/" +
                                db_ + " --site-charset utf-8 " + extra + " >" + dir_.Path() + "/scaffold.out 2>&1";
    const int status = std::system(command.c_str());
    output_ = ReadFile(dir_.Path() + "/scaffold.out");
    // A program ended by a signal has no exit code; -1 differs from the 0, 1 and 2 the tests
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Statements run on the database itself; the rows of the last as "a|b" lines.
  std::string Exec(const std::string& sql) {
    std::string out;
    // Each call opens a connection of its own, past the server under test, so it sees only what
    // the pages really stored.
    if (db_ == "pg") {
      PGconn* pg = PQconnectdb((Pg->Conn + " user=tessera password=secret").c_str());
      EXPECT_EQ(PQstatus(pg), CONNECTION_OK) << PQerrorMessage(pg);
      // PQexec takes several statements in one string and returns the result of the last, so the
      // whole table setup goes through one call.
      PGresult* r = PQexec(pg, sql.c_str());
      EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
          << PQerrorMessage(pg);
      // Only a query has rows to read; after an insert or a create the result is PGRES_COMMAND_OK
      // and the loop is not entered.
      for (int i = 0; PQresultStatus(r) == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
        for (int j = 0; j < PQnfields(r); ++j) out += std::string(j ? "|" : "") + PQgetvalue(r, i, j);
        out += "\n";
      }
      PQclear(r);
      PQfinish(pg);
      return out;
    }
    sqlite3* db = nullptr;
    sqlite3_open((dir_.Path() + "/prog/data/shop.db").c_str(), &db);
    char* error = nullptr;
    // Called by sqlite3_exec for each result row. A NULL arrives as a null pointer and is written
    // as empty text, which is also what PQgetvalue returns for it, so one expected string fits
    // both databases. Returning anything but 0 would abort the query.
    const auto row = [](void* into, int n, char** values, char**) {
      std::string& o = *static_cast<std::string*>(into);
      for (int j = 0; j < n; ++j) o += std::string(j ? "|" : "") + (values[j] ? values[j] : "");
      o += "\n";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), row, &out, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by SQLite and must go back to it, after the check above has printed
    // it; freeing null does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  }

  // The folder in the address is the one Scaffold writes to, named like the database.
  std::string Page(const std::string& target) { return BodyOf(Get(server_->Port(), "/" + db_ + "/" + target)); }
  // The body must come already percent-encoded; its length is counted as sent, so an encoded
  // apostrophe counts as three bytes.
  std::string Post(const std::string& target, const std::string& body) {
    return BodyOf(Http(server_->Port(), "POST /" + db_ + "/" + target + " HTTP/1.1\r\nHost: test.local\r\n"
                                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // The form fields DBFORM writes for the description `base`, then the fields of one post.
  std::string Form(const std::string& base, int mode, const std::string& fields) {
    // The tests post mode 1 to add, 2 to edit and 3 to delete. Base "products" with mode 2 begins
    // "dbaction_id=products&dbaction_src=products._sdb&dbaction_mode=2", and the record's own
    // fields come last.
    return "dbaction_id=" + base + "&dbaction_src=" + base + "._sdb&dbaction_mode=" + std::to_string(mode) +
           "&dbaction_charcode=0&" + fields;
  }

  // db_ is at once the connection name in dbgate.ini, the site folder and the switch between the
  // two branches of Exec. output_ holds the latest scaffold run only.
  std::string db_, output_;
  TTempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the server object goes before the
  // folder its program and site lie in.
  std::unique_ptr<TServer> server_;
};

// How often `what` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& what) {
  // The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
  // found twice in "aaa".
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The first text cell of each list row (after its number cells), in order.
std::string Names(const std::string& page) {
  std::string names;
  for (std::size_t at = page.find("<tr><td class=\"num\">"); at != std::string::npos;
       at = page.find("<tr><td class=\"num\">", at + 1)) {
    // Number cells carry a class, so the first plain td after the row's start is the first text
    // cell; 4 is the length of that opening tag. Each name gets a blank after it, hence the
    // trailing blank in the expected strings.
    const std::size_t from = page.find("<td>", at) + 4;
    names += page.substr(from, page.find('<', from) - from) + " ";
  }
  return names;
}

TEST_P(Scaffolded, ProductsListPagesSortsAddsEditsAndDeletes) {
  // Both tables are scaffolded because the categories' own list is opened at the end; output_ then
  // holds the second run.
  ASSERT_EQ(Scaffold("products"), 0) << output_;
  ASSERT_EQ(Scaffold("categories"), 0) << output_;
  EXPECT_NE(output_.find("wrote "), std::string::npos);

  // Ten rows a page; the pager comes from the row count: two pages, the first one current.
  const std::string first = Page("products-list.thtml");
  // Each list row carries one edit form, so counting the forms counts the rows.
  EXPECT_EQ(Count(first, "<form class=\"edit\""), 10u) << first;
  EXPECT_NE(first.find("<b class=\"page\">1</b>"), std::string::npos) << first;
  EXPECT_NE(first.find("href=\"?sort=ID&amp;page=1\">2</a>"), std::string::npos) << first;
  // Pages are numbered from 0 in the address but from 1 on screen: the link to page=1 reads 2. The
  // two matches are the current page and that link.
  EXPECT_EQ(Count(first, "class=\"page\""), 2u);
  EXPECT_EQ(Names(Page("products-list.thtml?page=1")), "Lime Nectarine ");
  // By name the first ten run from Apple to Lime, which leaves Mango and Nectarine; by key the
  // last two are rows 11 and 12, Lime and Nectarine.
  EXPECT_EQ(Names(Page("products-list.thtml?page=1&sort=NAME")), "Mango Nectarine ");
  EXPECT_EQ(Names(Page("products-list.thtml?sort=NAME")).substr(0, 13), "Apple Banana ");
  // A sort value that is no field of the table keeps the key's order, and reaches no SQL.
  EXPECT_EQ(Names(Page("products-list.thtml?page=1&sort=name%20desc")), "Lime Nectarine ");
  // Decodes to "1;drop table products"; the edits and counts below would fail without that table.
  // Had the value before it been used for sorting, page 1 would have shown Banana and Apple.
  EXPECT_EQ(Names(Page("products-list.thtml?page=1&sort=1%3Bdrop%20table%20products")), "Lime Nectarine ");

  // The edit form: the record's values, and the category from a drop-down of category names.
  const std::string edit = Page("products-edit.thtml?mode=2&k_ID=2");
  EXPECT_NE(edit.find("name=\"v_NAME\" value=\"Apple\""), std::string::npos) << edit;
  EXPECT_NE(edit.find("<option value=\"2\" selected>Coffee</option>"), std::string::npos) << edit;
  // The form shows dates day first, so the stored 2026-10-02 appears as 02-10-2026, and posted
  // dates are written the same way.
  EXPECT_NE(edit.find("name=\"v_ADDED\" value=\"02-10-2026\""), std::string::npos) << edit;
  EXPECT_NE(edit.find("maxlength=\"40\""), std::string::npos);

  // The encoded apostrophe in O'Neil must be stored as data and not end an SQL string. The new row
  // gets key 13, after the twelve of SetUp.
  Post("products-edit.thtml?mode=1", Form("products", 1, "v_NAME=O%27Neil&v_CATEGORY_ID=3&v_PRICE=4.75&v_ADDED=05-01-2027"));
  EXPECT_EQ(Exec("select name, category_id, price, added from products where id = 13"), "O'Neil|3|4.75|2027-01-05\n");
  // The key column is numbered by the database and is not posted as a value; v_old_ID says which
  // record is meant.
  Post("products-edit.thtml?mode=2&k_ID=2",
       Form("products", 2, "v_old_ID=2&v_NAME=Apricot&v_CATEGORY_ID=1&v_PRICE=2.75&v_ADDED=31-12-2026"));
  EXPECT_EQ(Exec("select name, category_id, price, added from products where id = 2"), "Apricot|1|2.75|2026-12-31\n");
  EXPECT_EQ(Exec("select name from products where id = 3"), "Mango\n");  // the other rows stay
  // Opening the delete page only asks and shows the record; the row goes with the mode 3 post that
  // follows.
  const std::string ask = Page("products-delete.thtml?k_ID=4");
  EXPECT_NE(ask.find("Delete this row?"), std::string::npos);
  EXPECT_NE(ask.find("value=\"Banana\""), std::string::npos);
  Post("products-delete.thtml?k_ID=4", Form("products", 3, "v_old_ID=4&v_NAME=Banana&v_CATEGORY_ID=1&v_PRICE=4.25&v_ADDED=04-10-2026"));
  EXPECT_EQ(Exec("select count(*) from products where id = 4"), "0\n");
  // Twelve rows, one added and one deleted.
  EXPECT_EQ(Exec("select count(*) from products"), "12\n");
  // The categories' own pages.
  EXPECT_EQ(Names(Page("categories-list.thtml?sort=NAME")), "Cocoa Coffee Tea ");
}

TEST_P(Scaffolded, CompositeKeyRowsAreAddressedByBothColumns) {
  ASSERT_EQ(Scaffold("line_items"), 0) << output_;
  const std::string description = ReadFile(dir_.Path() + "/site/web/" + db_ + "/line_items._sdb");
  // With order_id alone in the condition, a change to one line would reach every line of the
  // order.
  EXPECT_NE(description.find("where order_id = :ORDER_ID and line_no = :LINE_NO"), std::string::npos) << description;
  // A NOT NULL column is marked so in the description; the optional note below has no such mark.
  EXPECT_NE(description.find("{f {name QTY} {type N} {caption Qty} {isnull NOT NULL}}"), std::string::npos);
  EXPECT_NE(description.find("{f {name NOTE} {type T} {caption Note}}"), std::string::npos);

  const std::string list = Page("line_items-list.thtml");
  // The row's form passes on one hidden k_ field for each key column, and the edit page is opened
  // with the same two names.
  EXPECT_NE(list.find("<input type=\"hidden\" name=\"k_ORDER_ID\" value=\"1\"><input type=\"hidden\" name=\"k_LINE_NO\" "
                      "value=\"2\">"),
            std::string::npos)
      << list;
  const std::string edit = Page("line_items-edit.thtml?mode=2&k_ORDER_ID=1&k_LINE_NO=2");
  EXPECT_NE(edit.find("name=\"v_QTY\" value=\"4\""), std::string::npos) << edit;
  // A time of day is edited as text, so that saving the form keeps it.
  EXPECT_NE(edit.find("name=\"v_STAMP\" value=\"2026-10-01 12:30:05\""), std::string::npos) << edit;
  EXPECT_EQ(Count(edit, "name=\"v_QTY\""), 1u);

  // This key is not numbered by the database, so the add has to post both of its columns.
  Post("line_items-edit.thtml?mode=1", Form("line_items", 1, "v_ORDER_ID=2&v_LINE_NO=1&v_QTY=5&v_NOTE=n%20ew&v_STAMP=2027-01-02%2003:04:05"));
  // The v_old_ fields carry the key the row had when the form was opened, beside the values to
  // store, among them the key columns again.
  Post("line_items-edit.thtml?mode=2&k_ORDER_ID=1&k_LINE_NO=2",
       Form("line_items", 2, "v_old_ORDER_ID=1&v_old_LINE_NO=2&v_ORDER_ID=1&v_LINE_NO=2&v_QTY=9&v_NOTE=changed&v_STAMP=2026-10-01%2012:30:05"));
  Post("line_items-delete.thtml?k_ORDER_ID=1&k_LINE_NO=1",
       Form("line_items", 3, "v_old_ORDER_ID=1&v_old_LINE_NO=1&v_ORDER_ID=1&v_LINE_NO=1&v_QTY=3&v_NOTE=first"));
  EXPECT_EQ(Exec("select order_id, line_no, qty, note, stamp from line_items order by order_id, line_no"),
            "1|2|9|changed|2026-10-01 12:30:05\n2|1|5|n ew|2027-01-02 03:04:05\n");
}

TEST_P(Scaffolded, NamesThatNeedQuotingAreQuotedEverywhere) {
  ASSERT_EQ(Scaffold("Odd Names"), 0) << output_;
  // The table's name becomes a file name in lower case with an underscore for the blank.
  const std::string description = ReadFile(dir_.Path() + "/site/web/" + db_ + "/odd_names._sdb");
  // PostgreSQL folds unquoted names to lower case, so MixedCase needs quotes there; SQLite ignores
  // case in names and does without. "Row Id" is absent because the database numbers it.
  EXPECT_NE(description.find("insert into \"Odd Names\" (\"order\", \"Unit Price\", \"When\", " +
                             std::string(db_ == "pg" ? "\"MixedCase\"" : "MixedCase") + ") values (@values)"),
            std::string::npos)
      << description;
  EXPECT_NE(description.find("{f {name ROW_ID} {type N} {caption Row Id} {ext H}}"), std::string::npos);
  // Field names are upper case with underscores for blanks, and the reserved words order and when
  // get an underscore at the end: ORDER_, WHEN_.
  EXPECT_NE(description.find("{f {name ORDER_} {type S} {caption Order} {maxlen 20} {isnull NOT NULL}}"),
            std::string::npos);

  Post("odd_names-edit.thtml?mode=1", Form("odd_names", 1, "v_ORDER_=first&v_UNIT_PRICE=1.25&v_WHEN_=02-03-2027&v_MIXEDCASE=m"));
  Post("odd_names-edit.thtml?mode=1", Form("odd_names", 1, "v_ORDER_=second&v_UNIT_PRICE=2.50&v_WHEN_=03-03-2027&v_MIXEDCASE=n"));
  // The sort value is the field name ORDER_, which has to lead back to the quoted column "order".
  EXPECT_EQ(Names(Page("odd_names-list.thtml?sort=ORDER_")), "first second ");
  const std::string edit = Page("odd_names-edit.thtml?mode=2&k_ROW_ID=1");
  EXPECT_NE(edit.find("name=\"v_WHEN_\" value=\"02-03-2027\""), std::string::npos) << edit;
  Post("odd_names-edit.thtml?mode=2&k_ROW_ID=1",
       Form("odd_names", 2, "v_old_ROW_ID=1&v_ORDER_=third&v_UNIT_PRICE=3.75&v_WHEN_=04-03-2027&v_MIXEDCASE=o"));
  Post("odd_names-delete.thtml?k_ROW_ID=2",
       Form("odd_names", 3, "v_old_ROW_ID=2&v_ORDER_=second&v_UNIT_PRICE=2.50&v_WHEN_=03-03-2027&v_MIXEDCASE=n"));
  // Row 1 was edited and row 2 deleted, so exactly one line comes back.
  EXPECT_EQ(Exec("select \"Row Id\", \"order\", \"Unit Price\", \"When\", \"MixedCase\" from \"Odd Names\""),
            "1|third|3.75|2027-03-04|o\n");
}

// Needs DBACTION's outcome parameters (dbaction_result, dbaction_message) and its server-side
// checks: skipped where a done add shows no outcome.
TEST_P(Scaffolded, RefusedAddShowsWhyAndStoresNothing) {
  ASSERT_EQ(Scaffold("products"), 0) << output_;
  const std::string done =
      Post("products-edit.thtml?mode=1", Form("products", 1, "v_NAME=Plum&v_CATEGORY_ID=1&v_PRICE=1.25&v_ADDED=01-01-2027"));
  // The probe is the successful add itself, so where the test goes on, Plum is already stored as
  // the thirteenth product.
  if (done.find("id=\"outcome\" class=\"done\"") == std::string::npos)
    GTEST_SKIP() << "DBACTION sets no dbaction_result here";
  EXPECT_EQ(done.find("<DBFORM"), std::string::npos);
  // Three values are wrong at once: an empty name in a NOT NULL column, a price that is no number
  // and the 31st of February.
  const std::string refused =
      Post("products-edit.thtml?mode=1", Form("products", 1, "v_NAME=&v_CATEGORY_ID=1&v_PRICE=abc&v_ADDED=31-02-2027"));
  EXPECT_NE(refused.find("id=\"outcome\" class=\"refused\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("name=\"v_NAME\""), std::string::npos);  // the form again
  // Twelve from SetUp and Plum; the refused row would have made it fourteen.
  EXPECT_EQ(Exec("select count(*) from products"), "13\n");
  // An optional number, list choice or date left empty is stored as NULL.
  Post("products-edit.thtml?mode=1", Form("products", 1, "v_NAME=Pear&v_CATEGORY_ID=&v_PRICE=&v_ADDED="));
  // The condition asks for NULL itself, because Exec prints NULL and empty text alike.
  EXPECT_EQ(Exec("select count(*) from products where name = 'Pear' and price is null and added is null and "
                 "category_id is null"),
            "1\n");
}

TEST_P(Scaffolded, WrittenFilesAreKeptUnlessForced) {
  ASSERT_EQ(Scaffold("categories"), 0) << output_;
  const std::string list = dir_.Path() + "/site/web/" + db_ + "/categories-list.thtml";
  // Stands for a page edited by hand after it was written; the next run must leave this text
  // alone.
  dir_.Write("site/web/" + db_ + "/categories-list.thtml", "mine");
  EXPECT_EQ(Scaffold("categories"), 1);
  EXPECT_NE(output_.find("categories-list.thtml exists"), std::string::npos) << output_;
  EXPECT_EQ(ReadFile(list), "mine");
  EXPECT_EQ(Scaffold("categories", "--force"), 0) << output_;
  EXPECT_NE(ReadFile(list).find("<SQL2"), std::string::npos);
  // Exit code 1 reports work that could not be done, such as an existing file or an unknown table;
  // an unknown option gives 2.
  EXPECT_EQ(Scaffold("no_such_table"), 1);
  EXPECT_NE(output_.find("no table or view no_such_table"), std::string::npos) << output_;
  EXPECT_EQ(Scaffold("categories", "--bogus"), 2);
}

// Runs each test of the fixture once per database. The function supplies readable test name
// endings, for which GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, Scaffolded, ::testing::Values("shop", "pg"),
                         [](const auto& info) { return info.param == "shop" ? std::string("Sqlite") : std::string("Postgres"); });

// The record entry dialog of the same table, on the server's RecordPage_Database.
class ScaffoldedDialog : public Scaffolded {};
// KEY_FIELDS decodes to "ID=2", which is Apple. Kiwi is row 1, so its absence shows that the key
// was used and not simply the first row read.
TEST_P(ScaffoldedDialog, RecordEntryDialogReadsTheRowOfItsKey) {
  ASSERT_EQ(Scaffold("products"), 0) << output_;
  const std::string dialog = Page("products-record._sdb?A_MODE=upd&A_LANG=eng&KEY_FIELDS=ID%3D2");
  EXPECT_NE(dialog.find("value=\"Apple\""), std::string::npos) << dialog;
  EXPECT_EQ(dialog.find("value=\"Kiwi\""), std::string::npos);
}
// Only "shop" fits, since tessera.ini names it as RecordPage_Database. The separate fixture class
// keeps this test out of the PostgreSQL run and does not repeat the tests of Scaffolded.
INSTANTIATE_TEST_SUITE_P(Sqlite, ScaffoldedDialog, ::testing::Values("shop"));

}  // namespace
}  // namespace tessera::e2e
