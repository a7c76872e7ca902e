// dbgate through its exports, loaded by the server's own library list, against an SQLite file
// and a PostgreSQL server that this test program starts itself.
#include "plugins/DbLibraryUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <random>
#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dbgate/CommonLibDb.h"
#include "dbgate/FixedDigits.h"
#include "dbgate/Interruption.h"
#include "dbgate/SessionPool.h"
#include "tests/e2e/Harness.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// A program folder with a copy of dbgate in lib-db, its own dbgate.ini, an empty SQLite
// database data/shop.db and a PostgreSQL server; the library list over lib-db.
class TGateEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dbgate-test-XXXXXX").string();
    Root = mkdtemp(tmpl.data());
    fs::create_directories(Root / "lib-db");
    fs::create_directories(Root / "data");
    fs::permissions(Root, fs::perms::all);  // the postgres user reaches its folder below
    fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", Root / "lib-db/dbgate.so");
    // dbgate's Oracle module, beside it as the package installs it (when the build has one).
    if (fs::exists(TESSERA_BINARY_DIR "/lib-db/dbgate/oracle.so")) {
      fs::create_directories(Root / "lib-db/dbgate");
      fs::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate/oracle.so", Root / "lib-db/dbgate/oracle.so");
    }
    std::ofstream(Root / "data/shop.db").flush();  // an empty file is an empty database
    PgDir = Root / "pg";
    fs::create_directories(PgDir);
    const int port = e2e::FreePort();
    const std::string start = std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server start ") +
                              PgDir.string() + " " + std::to_string(port);
    PgStarted = std::system(start.c_str()) == 0;
    PgConn = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=shop";
    std::ofstream(Root / "lib-db/dbgate.ini") << "[other]\nshop=nothing\n[Databases]\n"
                                              << "SHOP = sqlite:data/shop.db\npg=" << PgConn << "\n";
    Libs = std::make_unique<TDbLibList>((Root / "lib-db").string());
  }
  void TearDown() override {
    Libs.reset();
    if (PgStarted)
      std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server stop ") + PgDir.string()).c_str());
    fs::remove_all(Root);
  }
  fs::path Root, PgDir;
  bool PgStarted = false;
  std::string PgConn;
  std::unique_ptr<TDbLibList> Libs;
};

// GoogleTest owns the environment it is given.
TGateEnv* Env = static_cast<TGateEnv*>(::testing::AddGlobalTestEnvironment(std::make_unique<TGateEnv>().release()));

const TDbLibFuncs& Gate() {
  const TDbLibFuncs* f = Env->Libs->GetDbFunctions("DBGATE");
  if (!f) throw std::runtime_error("dbgate not loaded");
  return *f;
}

struct TLogon {
  const char* Name;
  std::string Database, User, Password;
};

std::string Rows(const TLogon& db, const std::string& sql, const std::string& tmpl,
                 std::uint16_t page = 0, std::uint16_t size = 0) {
  return Gate().GetHtmlRows(db.Database.c_str(), db.User.c_str(), db.Password.c_str(), sql.c_str(),
                            tmpl.c_str(), page, size);
}
std::string Data(const TLogon& db, const std::string& sql) {
  return Gate().GetRowData(db.Database.c_str(), db.User.c_str(), db.Password.c_str(), sql.c_str(), "", 0, 0);
}

constexpr std::string_view kBlock = "<h2><font color=\"red\">\xCE\xF8\xE8\xE1\xEA\xE0 \xE1\xE0\xE7\xFB "
                                    "\xE4\xE0\xED\xED\xFB\xF5<br> ";

bool IsOracle(const TLogon& db) { return std::string(db.Name) == "oracle"; }

// A field name as the back end reports it: Oracle's unquoted names are upper case.
std::string Field(const TLogon& db, std::string name) {
  if (IsOracle(db))
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// The back ends the cases run on: SQLite and PostgreSQL always, Oracle when
// TESSERA_ORACLE_DSN (with TESSERA_ORACLE_USER and TESSERA_ORACLE_PASSWORD) names a database.
std::vector<TLogon> BackendList() {
  std::vector<TLogon> list{{"sqlite", "shop", "", ""}, {"postgres", "pg", "tessera", "secret"}};
  auto env = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : ""); };
  if (!env("TESSERA_ORACLE_DSN").empty())
    list.push_back({"oracle", "oracle:" + env("TESSERA_ORACLE_DSN"), env("TESSERA_ORACLE_USER"),
                    env("TESSERA_ORACLE_PASSWORD")});
  return list;
}

class Backends : public ::testing::TestWithParam<TLogon> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().Name) == "postgres") {
      ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
    }
    // A fresh table of 25 rows: ID 1..25, NAME "n1".., PRICE ID/2 (null for 5), NOTE null.
    std::string sql = "drop table if exists item; create table item (id integer, name varchar(20), "
                      "price decimal(10,2), made date, note varchar(10))";
    for (int i = 1; i <= 25; ++i)
      sql += "; insert into item values (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
             (i == 5 ? std::string("null") : std::to_string(i) + ".25") + ", '2026-12-0" +
             std::to_string(1 + i % 9) + "', null)";
    ASSERT_EQ(Rows(GetParam(), sql, "x"), "");
  }
};

INSTANTIATE_TEST_SUITE_P(Dbgate, Backends, ::testing::ValuesIn(BackendList()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DbgateOracle, RunsAgainstARealDatabaseWhenOneIsNamed) {
  if (std::getenv("TESSERA_ORACLE_DSN") == nullptr)
    GTEST_SKIP() << "TESSERA_ORACLE_DSN is not set: the Oracle cases of Dbgate/Backends are not run "
                    "(see the README, \"Oracle\")";
  SUCCEED() << "the Oracle cases run as Dbgate/Backends.*/oracle";
}

// The wrapper library is there, no Oracle client is: every Oracle logon is refused with its
// message, and checkUser says no.
TEST(DbgateOracle, WithoutAClientLibraryTheLogonIsRefused) {
  if (std::getenv("TESSERA_ORACLE_DSN") != nullptr) GTEST_SKIP() << "an Oracle client is configured";
  for (const std::string database : {"orcl", "oracle:localhost:1521/FREEPDB1"}) {
    const std::string out = Rows({"oracle", database, "scott", "tiger"}, "select 1 as a from dual", "@A");
    EXPECT_EQ(out.rfind(std::string(kBlock) + "\xEF\xF0\xE8\xF7\xE8\xED\xE0:Oracle client library is not available", 0), 0u) << out;
    if (fs::exists(Env->Root / "lib-db/dbgate/oracle.so"))
      EXPECT_NE(out.find("DPI-1047"), std::string::npos) << out;  // the wrapper's own reason
    else
      EXPECT_NE(out.find("tessera-oracle"), std::string::npos) << out;  // where the back end comes from
    EXPECT_TRUE(out.ends_with("</font></h2>")) << out;
    EXPECT_EQ(Gate().CheckUser(database.c_str(), "scott", "tiger"), 0);
  }
}

TEST_P(Backends, PageWindowsAndMultipleStatements) {
  const std::string ids = "select id from item order by id";
  auto list = [](int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += std::to_string(i) + ",";
    return s;
  };
  EXPECT_EQ(Rows(GetParam(), ids, "@ID,"), list(1, 25));
  EXPECT_EQ(Rows(GetParam(), ids, "@ID,", 7, 0), list(1, 25));  // no paging: Page ignored
  EXPECT_EQ(Rows(GetParam(), ids, "@ID,", 1, 10), list(11, 20));
  EXPECT_EQ(Rows(GetParam(), ids, "@ID,", 2, 10), list(21, 25));
  EXPECT_EQ(Rows(GetParam(), ids, "@ID,", 3, 10), "");
  // The window applies to each statement's rows separately.
  EXPECT_EQ(Rows(GetParam(), ids + " ; " + ids, "@ID,", 0, 2), "1,2,1,2,");
  EXPECT_EQ(Rows(GetParam(), "select 1 as a from dual; select 'x;y' as a from dual", "(@A)"), "(1)(x;y)");
  EXPECT_EQ(Rows(GetParam(), "select id from item where id > 100", "@ID"), "");

  // Fetching stops one row after the window: row 7 fails, so only a window that ends before row
  // 6 gives rows; fetching on into it loses the statement's rows.
  const std::string failsAt7 =
      std::string(GetParam().Name) == "sqlite"
          ? "with recursive s(x) as (select 1 union all select x + 1 from s where x < 10) "
            "select x as id, case when x = 7 then json('bad') else x end as v from s"
      : IsOracle(GetParam()) ? "select level as id, 10 / (level - 7) as v from dual connect by level <= 10"
                             : "select x as id, 10 / (x - 7) as v from generate_series(1, 10) x";
  EXPECT_EQ(Rows(GetParam(), failsAt7, "@ID,", 0, 5), "1,2,3,4,5,");
  EXPECT_EQ(Rows(GetParam(), failsAt7, "@ID,", 0, 0), "");
}

TEST_P(Backends, AFailingStatementReplacesWhatCameBeforeAndLaterOnesStillRun) {
  const std::string out =
      Rows(GetParam(), "select 1 as a from dual; select a from no_such_table; select 3 as a from dual", "(@A)");
  ASSERT_EQ(out.rfind(kBlock, 0), 0u) << out;
  EXPECT_NE(out.find("no_such_table"), std::string::npos) << out;
  EXPECT_EQ(out.find("(1)"), std::string::npos);
  EXPECT_TRUE(out.ends_with("</font></h2>(3)")) << out;
  // The position of a syntax error as line and column of the statement.
  const std::string syntax = Rows(GetParam(), "select id\nfrom item\nwhere )", "@ID");
  EXPECT_NE(syntax.find("\xD1\xF2\xF0\xEE\xEA\xE0:3 \xEA\xEE\xEB\xEE\xED\xEA\xE0:7<br> \xEF\xF0\xE8\xF7\xE8\xED\xE0:"),
            std::string::npos)
      << syntax;
}

TEST_P(Backends, RendersFieldsByTheirKinds) {
  // Null text: &nbsp; (HTML) or empty (row data); null numeric: 0; decimals with a point.
  EXPECT_EQ(Rows(GetParam(), "select id, price, note, made from item where id in (4, 5) order by id",
                 "@ID @PRICE @NOTE @MADE;"),
            "4 4.25 &nbsp; 2026-12-05;5 0 &nbsp; 2026-12-06;");
  EXPECT_EQ(Data(GetParam(), "select id, name, note from item where id = 5"),
            Field(GetParam(), "id") + " 5\x01" + Field(GetParam(), "name") + " n5\x01" + Field(GetParam(), "note") +
                " \x01");
  // Values are escaped as HTML text; placeholders match upper case and whole words only.
  EXPECT_EQ(Rows(GetParam(), "select 'a''b\"<&' as id from dual", "@ID @IDX @ID. @ID< @id"),
            "a&#39;b&#34;&lt;&amp; @IDX a&#39;b&#34;&lt;&amp;. a&#39;b&#34;&lt;&amp;< @id");
  // A value holding a later column's placeholder gets that column's value.
  EXPECT_EQ(Rows(GetParam(), "select '@B' as a, 'v' as b from dual", "@A"), "v");
  EXPECT_EQ(Rows(GetParam(), "select '@A' as a from dual", "@A"), "@A");  // never searched again
  // Placeholders next to each other are decided as the values come in, column by column.
  struct Case { std::string sql, tmpl, want; };
  const Case cases[] = {
      {"select 'x' as a, '-1' as b from dual", "@A@B @A", "@A-1 x"},    // "@A" is followed by "@" when read
      {"select '-1' as b, 'x' as a from dual", "@A@B @A", "x-1 x"},     // "@A" is followed by "-" when read
      {"select 'ME' as b, 'n' as name from dual", "@NA@B,", "n,"},      // a value completes a later placeholder
      {"select 'x' as a from dual", "(@A-@A)@A", "(x-x)x"},
      // Rows with and without a placeholder in a value, one after the other.
      {"select case when id = 2 then '@C' else 'v' end as a, 'z' as c from item where id <= 3 order by id", "(@A)",
       "(v)(z)(v)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rows(GetParam(), c.sql, c.tmpl), c.want) << c.sql << " / " << c.tmpl;
}

// Field values are written for the place of the template where each placeholder stands; the
// raw form "@!NAME" writes a value as stored. A row whose values hold an "@" is filled placeholder
// by placeholder rather than by the template's plan: both give the same text.
TEST_P(Backends, FieldValuesAreWrittenForTheirPlace) {
  const std::string tmpl = "<p title=\"@A\">@A</p><a href=\"@C\">c</a><a href=\"/q?v=@A\">q</a><script>s='@A';</script>"
                           "<p style=\"color:@A\">z</p><a title=@A>u</a>@!A<br>";
  const std::string row =
      "<p title=\"&lt;b a=&#34;x&#34;&gt;&#39;&amp;\">&lt;b a=&#34;x&#34;&gt;&#39;&amp;</p>"
      "<a href=\"about:invalid#unsafe\">c</a><a href=\"/q?v=%3Cb%20a%3D%22x%22%3E%27%26\">q</a>"
      "<script>s='\\x3Cb a\\x3D\\x22x\\x22\\x3E\\x27\\x26';</script><p style=\"color:\\3C b a\\3D \\22 x\\22 \\3E \\27 \\26 \">z</p>"
      "<a title=&#60;b&#32;a&#61;&#34;x&#34;&#62;&#39;&#38;>u</a><b a=\"x\">'&<br>";
  const std::string value = "'<b a=\"x\">''&'";
  EXPECT_EQ(Rows(GetParam(), "select " + value + " as a, 'javascript:alert(1)' as c, 'x' as b from dual; select " +
                                 value + " as a, 'javascript:alert(1)' as c, '@' as b from dual", tmpl),
            row + row);
  // The library's own text for a null value goes in as it is.
  EXPECT_EQ(Rows(GetParam(), "select cast(null as varchar(5)) as a from dual", "<i title=\"@A\">@A</i>"),
            "<i title=\"&nbsp;\">&nbsp;</i>");
  // The database's message is shown as text.
  const std::string error = Rows(GetParam(), "select * from \"<b>x\"", "@A");
  EXPECT_NE(error.find("&lt;b&gt;x"), std::string::npos) << error;
  EXPECT_EQ(error.find("<b>x"), std::string::npos) << error;
}

TEST_P(Backends, ChangesPersistAfterTheCall) {
  EXPECT_EQ(Rows(GetParam(), "update item set name = 'changed' where id = 3; delete from item where id > 20", "x"), "");
  EXPECT_EQ(Rows(GetParam(), "select name, (select count(*) from item) as n from item where id = 3", "@NAME @N"),
            "changed 20");
}

// What the last call changed, asked right after it: the rows of its statements together, 0
// for queries and ddl, and -1 with the database's message (no HTML) when a statement failed.
TEST_P(Backends, LastOutcomeCountsTheChangedRowsAndGivesTheMessage) {
  ASSERT_NE(Gate().GetLastOutcome, nullptr);
  struct Case {
    std::string sql;
    std::int64_t rows;
    bool failed;
  };
  const Case cases[] = {
      {"update item set note = 'x' where id <= 3", 3, false},
      {"delete from item where id = 1; delete from item where id = 1", 1, false},
      {"update item set note = 'y' where id = 99", 0, false},
      {"insert into item (id, name) values (30, 'a'); insert into item (id, name) values (31, 'b')", 2, false},
      {"select id from item where id < 4", 0, false},
      {"create table outcome_t (a integer); drop table outcome_t", 0, false},
      {"update item set note = 'z' where id = 2; select * from no_such_table", -1, true},
  };
  for (const Case& c : cases) {
    Rows(GetParam(), c.sql, "@ID");
    std::int64_t rows = 7;
    const std::string message = Gate().GetLastOutcome(&rows);
    EXPECT_EQ(rows, c.rows) << c.sql;
    EXPECT_EQ(!message.empty(), c.failed) << c.sql << ": " << message;
    EXPECT_EQ(message.find("<"), std::string::npos) << message;
  }
  // A refused logon is a failure too.
  TLogon bad = GetParam();
  if (std::string(bad.Name) == "sqlite") bad.Database = "data/missing.db";
  else bad.Password = "wrong";
  Rows(bad, "select 1 from dual", "x");
  std::int64_t rows = 7;
  EXPECT_NE(std::string(Gate().GetLastOutcome(&rows)), "");
  EXPECT_EQ(rows, -1);
}

// A language's sort order by the name PostgreSQL gives it, on every back end: letters before
// case, Latin before Cyrillic, where the bytes would sort capitals first and "a" after "Z".
TEST_P(Backends, LanguageCollationsSortAlike) {
  if (IsOracle(GetParam())) GTEST_SKIP() << "Oracle names its sort orders otherwise";
  // apple, Zebra and (in code page 1251) арбуз, Банан, Яблоко.
  Rows(GetParam(), "drop table if exists words; create table words (w varchar(20)); "
                   "insert into words values ('\xDF\xE1\xEB\xEE\xEA\xEE'); insert into words values ('Zebra'); "
                   "insert into words values ('\xE0\xF0\xE1\xF3\xE7'); insert into words values ('apple'); "
                   "insert into words values ('\xC1\xE0\xED\xE0\xED')",
       "x");
  const std::string latin = "apple Zebra ", cyrillic = "\xE0\xF0\xE1\xF3\xE7 \xC1\xE0\xED\xE0\xED \xDF\xE1\xEB\xEE\xEA\xEE ";
  for (const char* language : {"und", "en", "ru"})
    EXPECT_EQ(Rows(GetParam(), std::string("select w from words order by w collate \"") + language + "-x-icu\"", "@W "),
              language == std::string("ru") ? cyrillic + latin : latin + cyrillic)  // Russian puts its letters first
        << language;
}

// getTableInfo from each database's own catalogue: kinds, lengths, required columns, the key's
// places, a foreign key and its label column; a name found as the database folds it. The
// databases' own type names differ, so that field is left out of the comparison.
TEST_P(Backends, TableInfoDescribesColumnsKeysAndForeignKeys) {
  const TLogon& db = GetParam();
  ASSERT_EQ(Rows(db, "drop table if exists part; drop table if exists kind; create table kind (id integer primary key, "
                     "title varchar(20) not null); create table part (kind_id integer not null, no integer not null, "
                     "label varchar(30), made date, primary key (kind_id, no), foreign key (kind_id) references kind (id))",
                 "x"),
            "");
  const auto info = [&](const std::string& table) {
    std::string out;
    const std::string text = Gate().GetTableInfo(db.Database.c_str(), db.User.c_str(), db.Password.c_str(), table.c_str());
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string line = text.substr(from, end - from);
      if (line.rfind("column\t", 0) == 0) {  // without the database's own type name
        const std::size_t type = line.find('\t', line.find('\t', 7) + 1);
        line.erase(type, line.find('\t', type + 1) - type);
      }
      out += line + "\n";
    }
    return out;
  };
  const std::string backend = IsOracle(db) ? "oracle" : std::string(db.Name) == "postgres" ? "postgresql" : "sqlite";
  const auto F = [&](const char* name) { return Field(db, name); };
  EXPECT_EQ(info("Part"), "backend\t" + backend + "\ntable\t" + F("part") + "\ncolumn\t" + F("kind_id") +
                              "\tN\t0\t1\t1\t0\ncolumn\t" + F("no") + "\tN\t0\t1\t2\t0\ncolumn\t" + F("label") +
                              "\tS\t30\t0\t0\t0\ncolumn\t" + F("made") + "\tD\t0\t0\t0\t0\nforeign\t" + F("kind_id") +
                              "\t" + F("kind") + "\t" + F("id") + "\t" + F("title") + "\n");
  // A key of one integer column is SQLite's row id, which it gives itself.
  EXPECT_NE(info("kind").find("column\t" + F("id") + "\tN\t0\t1\t1\t" + (backend == "sqlite" ? "1" : "0")),
            std::string::npos)
      << info("kind");
  EXPECT_EQ(info("no_such_table"), "error\tno table or view no_such_table\n");
  EXPECT_EQ(Rows(db, "drop table part; drop table kind", "x"), "");
}

TEST_P(Backends, RefusedLogonGivesTheLogonBlockAlone) {
  TLogon bad = GetParam();
  if (std::string(bad.Name) == "sqlite") {
    bad.Database = "data/missing.db";
  } else {
    bad.Password = "wrong";
  }
  const std::string out = Rows(bad, "select 1 as a from dual", "@A");
  EXPECT_EQ(out.rfind(std::string(kBlock) + "\xEF\xF0\xE8\xF7\xE8\xED\xE0:", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("</font></h2>"));
  EXPECT_FALSE(fs::exists(Env->Root / "data/missing.db"));  // never created
  EXPECT_EQ(Gate().CheckUser(bad.Database.c_str(), bad.User.c_str(), bad.Password.c_str()), 0);
  EXPECT_EQ(Gate().CheckUser(GetParam().Database.c_str(), GetParam().User.c_str(), GetParam().Password.c_str()), 1);
}

// The dialect pages are written in works on both: dual, nvl, sysdate, and to_date, where empty
// text is null and text that is no date of the format fails the statement.
TEST_P(Backends, SpeakTheSameDialect) {
  struct Case { std::string sql, want; };
  const Case cases[] = {
      {"select nvl(null, 'b') || nvl('a', 'b') as v from dual", "ba"},
      {"select count(*) as v from dual where sysdate > to_date('01-01-2020', 'dd-mm-yyyy')", "1"},
      {"select to_date('29-02-2024', 'dd-mm-yyyy') as v from dual", "2024-02-29"},
      {"select count(*) as v from dual where to_date('', 'dd-mm-yyyy') is null", "1"},
      {"select count(*) as v from dual where to_date(null, 'dd-mm-yyyy') is null", "1"},
      // Numbers and dates as text, in the formats every back end reads alike.
      {"select to_char(price, 'FM999990.00') as v from item where id = 3", "3.25"},
      {"select to_char(price, 'FM999990.00') as v from item where id = 5", "&nbsp;"},
      {"select to_char(0.5, 'FM999990.00') || '/' || to_char(1234.5, 'FM9,999.99') as v from dual", "0.50/1,234.5"},
      {"select to_char(-12.5, 'FM990.00') || '/' || to_char(7, 'FM00') as v from dual", "-12.50/07"},
      {"select to_char(made, 'dd-mm-yyyy') as v from item where id = 3", "04-12-2026"},
      {"select to_char(to_date('29-02-2024', 'dd-mm-yyyy'), 'yyyy/mm/dd') as v from dual", "2024/02/29"},
      // Quoted text is no dialect.
      {"select 'sysdate nvl(x)' as \"v\" from dual", "sysdate nvl(x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Rows(GetParam(), c.sql, "@V"), c.want) << c.sql;
  for (const char* bad : {"31-02-2023", "32-13-2020", "29-02-2023"}) {
    const std::string out =
        Rows(GetParam(), std::string("select to_date('") + bad + "', 'dd-mm-yyyy') as v from dual", "@V");
    EXPECT_EQ(out.rfind(kBlock, 0), 0u) << bad << ": " << out;
  }
}

// Text joined by "+" with chr calls (what DBACTION writes for charcode 0) is text on every back
// end; a "+" next to anything else stays arithmetic, and quoted text is left as it is.
TEST_P(Backends, PlusJoinsTextWithChr) {
  struct Case { std::string sql, want; };
  const Case cases[] = {
      {"select 'Kid'+chr(39)+'s toy' as v from dual", "v Kid's toy"},
      {"select ''+chr(39)+''+chr(34)+'' as v from dual", "v '\""},
      {"select chr(39) + chr( 34 )+'a''b' as v from dual", "v '\"a'b"},
      {"select 'a'+'b'+chr(59)+'c' as v from dual", "v ab;c"},
      {"select 'x''+chr(39)+''y' as v from dual", "v x'+chr(39)+'y"},
      {"select id+1 as v from item where id = 2", "v 3"},
      {"select 1 + 2 as v from dual", "v 3"},
      {"select name || chr(33) as v from item where id = 2", "v n2!"},
      {"select 'a'+chr(39)+'b' as v from item where id+0 = 1", "v a'b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Data(GetParam(), c.sql), Field(GetParam(), "v") + c.want.substr(1) + "\x01") << c.sql;
}

TEST_P(Backends, ConcurrentCallsShareNothing) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k)
        got[t] = Rows(GetParam(), "select id from item where id = " + std::to_string(t + 1), "@ID");
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(got[t], std::to_string(t + 1));
}

TEST_P(Backends, InterruptionEndsACallInProgressAndRefusesNewOnesUntilLifted) {
  ASSERT_NE(Gate().InterruptCalls, nullptr);
  const bool sqlite = std::string(GetParam().Name) == "sqlite";
  // A statement that would run for many minutes.
  const std::string slow =
      sqlite ? "with recursive c(x) as (select 1 union all select x + 1 from c where x < 4000000000) "
               "select count(*) as n from c"
      : IsOracle(GetParam()) ? "select count(*) as n from all_objects a, all_objects b, all_objects c"
                             : "select pg_sleep(600) as n";
  std::string out;
  std::thread call([&] { out = Rows(GetParam(), slow, "@N"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the statement get going
  Env->Libs->InterruptCalls(true);
  call.join();
  EXPECT_EQ(out.rfind(kBlock, 0), 0u) << out;
  // While interrupted, a new call ends at once, saying why.
  const std::string refused = Rows(GetParam(), "select 1 as a from dual", "@A");
  EXPECT_EQ(refused.rfind(kBlock, 0), 0u) << refused;
  EXPECT_NE(refused.find("interrupted: the server is stopping"), std::string::npos) << refused;
  EXPECT_EQ(Gate().CheckUser(GetParam().Database.c_str(), GetParam().User.c_str(),
                             GetParam().Password.c_str()),
            0);
  Env->Libs->InterruptCalls(false);
  EXPECT_EQ(Rows(GetParam(), "select 1 as a from dual", "@A"), "1");
}

// Sessions are kept between calls, and no call sees what an earlier one left: a temporary
// table, an open transaction, a session setting.
TEST_P(Backends, ReusedSessionsCarryNoState) {
  const bool sqlite = std::string(GetParam().Name) == "sqlite";
  const bool oracle = IsOracle(GetParam());
  // The same session serves the next call: its counter of changes (SQLite) or its server
  // process (PostgreSQL, Oracle) is the same.
  const std::string who = sqlite   ? "select total_changes() as v"
                          : oracle ? "select sys_context('userenv', 'sid') as v from dual"
                                   : "select pg_backend_pid() as v";
  if (sqlite) {
    EXPECT_EQ(Rows(GetParam(), "update item set note = 'seen' where id = 1", "x"), "");
    EXPECT_NE(Rows(GetParam(), who, "@V"), "0");
  } else {
    const std::string first = Rows(GetParam(), who, "@V");
    EXPECT_EQ(Rows(GetParam(), who, "@V"), first);
  }

  struct Case {
    const char* what;
    std::string leave, look, want;  // want: the value, or "" for an error block
  };
  std::vector<Case> cases;
  if (oracle) {
    // Oracle commits what a call leaves open when it ends normally: its cases are its own.
    cases.push_back({"temporary table", "create private temporary table ora$ptt_scratch (x integer)",
                     "select x as v from ora$ptt_scratch", ""});
    cases.push_back({"session setting", "alter session set nls_date_format = 'DD.MM.YYYY'",
                     "select to_char(date '2026-12-01') as v from dual", "2026-12-01"});
  } else {
    cases.push_back({"temporary table", "create temp table scratch (x integer); insert into scratch values (7)",
                     "select x as v from scratch", ""});
    cases.push_back({"open transaction", "begin; insert into item (id, name) values (99, 'left open')",
                     "select count(*) as v from item where id = 99", "0"});
    cases.push_back({"failed transaction",
                     "begin; insert into item (id, name) values (98, 'x'); select * from no_such_table",
                     "select count(*) as v from item where id = 98", "0"});
    if (sqlite)
      cases.push_back({"session setting", "pragma case_sensitive_like = true", "select 'a' like 'A' as v", "1"});
    else
      cases.push_back({"session setting", "set datestyle = 'SQL, DMY'; set application_name = 'leak'",
                       "select current_setting('application_name') || current_setting('datestyle') as v",
                       "ISO, MDY"});
  }
  for (const Case& c : cases) {
    Rows(GetParam(), c.leave, "x");
    for (int i = 0; i < 3; ++i) {  // whichever idle session the call gets
      const std::string out = Rows(GetParam(), c.look, "@V");
      if (c.want.empty()) {
        EXPECT_EQ(out.rfind(kBlock, 0), 0u) << c.what << ": " << out;
      } else {
        EXPECT_EQ(out, c.want) << c.what;
      }
    }
  }
}

// Many threads at once, each checking that what it set up in one call is gone in its next.
TEST_P(Backends, ManyThreadsShareSessionsSafely) {
  const bool sqlite = std::string(GetParam().Name) == "sqlite";
  const bool oracle = IsOracle(GetParam());  // commits what a call leaves open: ids only
  constexpr int kThreads = 16, kCalls = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string id = std::to_string(t % 25 + 1);
      for (int k = 0; k < kCalls; ++k) {
        if (Rows(GetParam(), "select id from item where id = " + id, "@ID") != id) ++wrong[t];
        if (oracle) continue;
        Rows(GetParam(), "begin; update item set note = 'x' where id = " + id, "x");
        if (Rows(GetParam(), sqlite ? "select count(*) as n from temp.sqlite_master where name <> 'dual'"
                                    : "select count(*) as n from item where note = 'x'",
                 "@N") != "0")
          ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(DbgatePool, PostgresRestartCostsOneCallAtMost) {
  ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
  const TLogon pg{"postgres", "pg", "tessera", "secret"};
  // Several idle sessions in the pool.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { Rows(pg, "select pg_sleep(0.2) as v", "x"); });
  for (auto& th : threads) th.join();
  ASSERT_EQ(std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server restart ") + Env->PgDir.string()).c_str()), 0);
  int failed = 0;
  for (int k = 0; k < 10; ++k)
    if (Rows(pg, "select 5 as v", "@V") != "5") ++failed;
  EXPECT_LE(failed, 1);
  EXPECT_EQ(Rows(pg, "select 6 as v", "@V"), "6");
}

// Whether `seen` comes true: files on disk are looked at again a second after the last look at
// most, so the check is repeated, for up to half a minute on a loaded machine.
template <class F>
bool Eventually(F seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!seen()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// dbgate.ini is read again when it changes: a new alias is found, Pool_Size 0 logs on anew for
// every call, and a refused logon is never kept.
TEST(DbgatePool, IniChangesAreSeenAndPoolSizeZeroKeepsNothing) {
  const fs::path ini = Env->Root / "lib-db/dbgate.ini";
  std::string original;
  {
    std::ifstream in(ini);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  const TLogon later{"sqlite", "later", "", ""};
  EXPECT_EQ(Rows(later, "select 1 as a from dual", "@A").rfind(kBlock, 0), 0u);  // an Oracle name
  std::ofstream(ini) << original << "later=sqlite:data/shop.db\n[sessions]\nPool_Size=0\n";
  EXPECT_TRUE(Eventually([&] { return Rows(later, "select 1 as a from dual", "@A") == "1"; }));
  if (Env->PgStarted) {
    const TLogon pg{"postgres", "pg", "tessera", "secret"};
    const std::string who = "select pg_backend_pid() as v";
    EXPECT_NE(Rows(pg, who, "@V"), Rows(pg, who, "@V"));
    std::ofstream(ini) << original;
    EXPECT_TRUE(Eventually([&] { return Rows(pg, who, "@V") == Rows(pg, who, "@V"); }));
    EXPECT_EQ(Rows(pg, who, "@V"), Rows(pg, who, "@V"));
    // The wrong password is refused every time, also after the right one was pooled.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Rows({"postgres", "pg", "tessera", "wrong"}, who, "@V").rfind(kBlock, 0), 0u);
      EXPECT_EQ(Gate().CheckUser("pg", "tessera", "wrong"), 0);
    }
  }
  std::ofstream(ini) << original;
}

// A database file made anew under the same name is the new database for the calls that follow
// once it is noticed, though idle sessions still hold the old file open.
TEST(DbgatePool, ADatabaseFileMadeAnewIsSeen) {
  const fs::path file = Env->Root / "data/anew.db", next = Env->Root / "data/anew.db.next";
  std::ofstream(file).flush();
  std::ofstream(next).flush();
  const TLogon old{"sqlite", "sqlite:" + file.string(), "", ""}, made{"sqlite", "sqlite:" + next.string(), "", ""};
  ASSERT_EQ(Rows(old, "create table t (v integer); insert into t values (1)", "x"), "");
  ASSERT_EQ(Rows(made, "create table t (v integer); insert into t values (2)", "x"), "");
  EXPECT_EQ(Rows(old, "select v from t", "@V"), "1");
  fs::rename(next, file);
  EXPECT_TRUE(Eventually([&] { return Rows(old, "select v from t", "@V") == "2"; }));
  EXPECT_EQ(Rows(old, "select v from t", "@V"), "2");
}

TEST(Dbgate, DialectAndConnectIdentifiers) {
  const TLogon shop{"sqlite", "shop", "", ""};
  EXPECT_EQ(Rows(shop, "select chr(65) || nvl(null, 'b') || to_date('07-03-2026', 'dd-mm-yyyy') as v from dual", "@V"),
            "Ab2026-03-07");
  EXPECT_EQ(Rows(shop, "select count(*) as n from dual where sysdate > to_date('01-01-2020','dd-mm-yyyy')", "@N"), "1");
  // Numbers come out as SQLite itself writes them.
  EXPECT_EQ(Data(shop, "select 3.0 as a, 1e20 as b, 0.1 as c, 1.0/3 as d, -2.5e-7 as e, 100.0*1.1 as f, "
                       "2e-310 as g, -0.0 as h, 1e308*10 as i, -9223372036854775808 as j, 1e15 as k"),
            "a 3.0\x01" "b 1.0e+20\x01" "c 0.1\x01" "d 0.333333333333333\x01" "e -2.5e-07\x01" "f 110.0\x01"
            "g 1.99999999999999e-310\x01" "h 0.0\x01" "i Inf\x01" "j -9223372036854775808\x01" "k 1.0e+15\x01");
  // A decimal comma in a numeric column's text comes out with a point.
  EXPECT_EQ(Rows(shop, "create table if not exists c (v real); delete from c; insert into c values ('1,5'); select v from c", "@V"), "1.5");
  // The same file by its path, relative to the program folder, and by an absolute sqlite: form.
  EXPECT_EQ(Rows({"", "data/shop.db", "", ""}, "select 1 as a from dual", "@A"), "1");
  EXPECT_EQ(Rows({"", "sqlite:" + (Env->Root / "data/shop.db").string(), "", ""}, "select 1 as a from dual", "@A"), "1");
  // Anything else is an Oracle identifier, refused while no Oracle client library exists.
  const std::string oracle = Rows({"", "orcl", "scott", "tiger"}, "select 1 as a from dual", "@A");
  EXPECT_NE(oracle.find("Oracle client library is not available"), std::string::npos) << oracle;
  if (Env->PgStarted) {
    // A libpq connection text written directly.
    EXPECT_EQ(Rows({"", Env->PgConn, "tessera", "secret"}, "select chr(66) || 'c' as v from dual", "@V"), "Bc");
  }
}

// SQLite numbers come out as SQLite itself writes them ("%!.15g"), whichever way dbgate makes
// the text: thousands of values with few and with many decimals, small, large and negative.
TEST(Dbgate, SqliteRealsReadAsSqliteWritesThem) {
  const TLogon shop{"sqlite", "shop", "", ""};
  const std::string out = Rows(
      shop,
      "with recursive s(x) as (select 1 union all select x + 1 from s where x < 3000) "
      "select x * 0.37 as a, printf('%!.15g', x * 0.37) as b, x / 7.0 as c, printf('%!.15g', x / 7.0) as d, "
      "x * 0.0001 as e, printf('%!.15g', x * 0.0001) as f, -(x + 0.25) / 4 as g, printf('%!.15g', -(x + 0.25) / 4) as h, "
      "x * 1e10 + 0.5 as i, printf('%!.15g', x * 1e10 + 0.5) as j from s",
      "@A,@B;@C,@D;@E,@F;@G,@H;@I,@J;");
  int pairs = 0;
  for (std::size_t from = 0, semi; (semi = out.find(';', from)) != std::string::npos; from = semi + 1, ++pairs) {
    const std::string pair = out.substr(from, semi - from);
    const std::size_t eq = pair.find(',');
    ASSERT_NE(eq, std::string::npos) << pair;
    ASSERT_EQ(pair.substr(0, eq), pair.substr(eq + 1));
  }
  EXPECT_EQ(pairs, 15000);
}

// A statement's constant to_char format is read once and kept for its other rows; a format from
// a column is read on every row. Both give the same text, the digits rounded as "%.*f" rounds them
// (ties to even on the exact binary value), for halves, negatives and numbers too wide.
TEST(Dbgate, ToCharKeptFormatsWriteWhatFormatsReadPerRowWrite) {
  const TLogon shop{"sqlite", "shop", "", ""};
  const char* formats[] = {"FM999990.00", "FM9,999.99", "990.00", "FM00", "FM9999999999999990.999999999999", "9G990D0"};
  std::string sql = "drop table if exists fmt; create table fmt (f varchar(40))";
  for (const char* f : formats) sql += std::string("; insert into fmt values ('") + f + "')";
  ASSERT_EQ(Rows(shop, sql, "x"), "");
  const std::string values =
      "with recursive s(x) as (select 1 union all select x + 1 from s where x < 1500) "
      "select x / 8.0 - 90 as v from s union all select x * 0.005 from s union all select x * 1e9 / 7 from s";
  for (const char* f : formats) {
    const std::string out = Rows(shop, "select to_char(v, '" + std::string(f) + "') as a, to_char(v, f) as b from (" +
                                           values + "), fmt where f = '" + f + "'",
                                 "@A,@B;");  // "a,b": the formats write commas too
    int pairs = 0;
    for (std::size_t from = 0, semi; (semi = out.find(';', from)) != std::string::npos; from = semi + 1, ++pairs) {
      const std::string pair = out.substr(from, semi - from);
      const std::size_t half = pair.size() / 2;
      ASSERT_EQ(pair.size() % 2, 1u) << f << ": " << pair;
      ASSERT_EQ(pair.substr(0, half), pair.substr(half + 1)) << f << ": " << pair;
    }
    EXPECT_EQ(pairs, 4500) << f;
  }
  EXPECT_EQ(Rows(shop,
                 "select to_char(0.125, 'FM0.00') || '/' || to_char(2.675, 'FM0.00') || '/' || to_char(-0.001, 'FM0.00') "
                 "|| '/' || to_char(1e20, 'FM999990.00') || '/' || to_char(-2.5, '90') || '/' || to_char(1e300, "
                 "'FM9.99') as v from dual",
                 "@V"),
            "0.12/2.67/0.00/#########/ -2/####");
}

// The integer way to a number's fixed digits writes what the general conversion writes: for
// prices, exact halves (ties to even), products a hair above or below a half, few and many
// places, the largest values it takes and the first ones it leaves to the general way.
TEST(Dbgate, FixedDigitsMatchTheGeneralConversion) {
  std::vector<double> values = {0, 0.5, 1.5, 2.5, 0.125, 0.375, 2.675, 1.005, 0.045, 9.995, 1e-7, 4.35,
                                0.1 + 0.2, 1.0 / 3, 5e-324, 8.9e15, 9e15, 9.1e15, 1e20, 1e300,
                                std::nextafter(0.125, 1.0), std::nextafter(0.125, 0.0), INFINITY};
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(static_cast<double>(random() % 100000000) / 100.0);  // two places, like prices
    values.push_back(static_cast<double>(random() % 1000000) / 64.0);     // binary fractions: halves
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 90) - 80));
  }
  using tessera::dbgate::FixedDigits, tessera::dbgate::FixedDigitsPlain;
  tessera::dbgate::TDigitBuffer fast, plain;
  for (int decimals = 0; decimals <= 10; ++decimals)
    for (const double v : values)
      ASSERT_EQ(FixedDigits(v, decimals, fast), FixedDigitsPlain(v, decimals, plain)) << v << " " << decimals;
}

// Doubling quotes is the whole escape of a '...' literal only while backslashes are text there:
// every PostgreSQL session has standard conforming strings on, whatever the database's default.
TEST(Dbgate, PostgresSessionsReadBackslashesAsText) {
  ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
  const TLogon pg{"postgres", "pg", "tessera", "secret"};
  ASSERT_EQ(Rows(pg, "alter database shop set standard_conforming_strings = off", "x"), "");
  EXPECT_EQ(Rows(pg, "select current_setting('standard_conforming_strings') as v, 'a\\' as w", "@V @W"), "on a\\");
  EXPECT_EQ(Rows(pg, "alter database shop reset standard_conforming_strings", "x"), "");
}

// A UTF-8 site: PostgreSQL sessions speak UTF-8, so letters outside code page 1251 come and go
// unchanged, and the library's own texts (the error blocks) are UTF-8 too. In code page 1251
// such a letter cannot be carried and fails the statement.
TEST(Dbgate, Utf8SitesGetTheirLettersAndTheBlocksInUtf8) {
  ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
  const TLogon pg{"postgres", "pg", "tessera", "secret"};
  const std::string names = "\xE6\x8A\xB9\xE8\x8C\xB6 \xC5\x81\xC3\xB3" "d\xC5\xBA \xC5\x90";  // 抹茶 Łódź Ő
  ASSERT_TRUE(Gate().SetCharset != nullptr);
  Env->Libs->SetCharset("utf-8");
  EXPECT_EQ(Rows(pg, "drop table if exists cat; create table cat (name varchar(40)); insert into cat values ('" +
                         names + "')", "x"), "");
  EXPECT_EQ(Rows(pg, "select name from cat", "@NAME"), names);
  const std::string utf8Block = "<h2><font color=\"red\">\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 ";  // "Ошибка "
  EXPECT_EQ(Rows(pg, "select x from no_such_table", "@X").rfind(utf8Block, 0), 0u);
  // SQLite passes bytes either way.
  EXPECT_EQ(Rows({"sqlite", "shop", "", ""}, "select '" + names + "' as v", "@V"), names);

  Env->Libs->SetCharset("windows-1251");
  EXPECT_EQ(Rows(pg, "select name from cat", "@NAME").rfind(kBlock, 0), 0u);  // no such letters in 1251
  EXPECT_EQ(Rows(pg, "select '\xE9' as v", "@V"), "\xE9");  // "й" of code page 1251 passes
  EXPECT_EQ(Rows(pg, "drop table cat", "x"), "");
}

// A page window on PostgreSQL reads the rows it shows and the one after, however big the result:
// every row the server computes takes a number from a sequence, so the sequence tells how many
// were read. Outside a transaction the window gets one of its own; inside the page's own it
// leaves that transaction open for the statements after it.
TEST(Dbgate, PostgresPageWindowReadsAFewRowsOfAMillion) {
  ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
  const TLogon pg{"postgres", "pg", "tessera", "secret"};
  ASSERT_EQ(Rows(pg, "drop table if exists big; create table big as select g as id from generate_series(1, 1000000) g; "
                     "drop table if exists seen_log; create table seen_log (n integer)", "x"), "");
  struct Case {
    std::uint16_t page, size;
    std::string want;
    int read;  // rows the server computed
  };
  const Case cases[] = {{0, 5, "1,2,3,4,5,", 6}, {2, 5, "11,12,13,14,15,", 16}, {0, 1, "1,", 2}};
  for (const Case& c : cases) {
    ASSERT_EQ(Rows(pg, "drop sequence if exists seen; create sequence seen", "x"), "");
    EXPECT_EQ(Rows(pg, "select id, nextval('seen') as n from big", "@ID,", c.page, c.size), c.want);
    EXPECT_EQ(Rows(pg, "select last_value as v from seen", "@V"), std::to_string(c.read)) << c.page << ";" << c.size;
  }
  // In the page's own transaction: the rows, then an insert that the commit keeps.
  EXPECT_EQ(Rows(pg, "begin; select id from big; insert into seen_log values (1); commit", "@ID,", 0, 3), "1,2,3,");
  EXPECT_EQ(Rows(pg, "select count(*) as c from seen_log", "@C"), "1");
  // A failure in a row the window reads gives no rows, and the session goes on unharmed.
  EXPECT_EQ(Rows(pg, "select id, 10 / (id - 3) as v from big", "@ID,", 0, 5), "");
  EXPECT_EQ(Rows(pg, "select id from big where id < 3 order by id", "@ID,", 0, 5), "1,2,");
  // An error in the statement itself is placed in the statement, not in the cursor around it.
  const std::string syntax = Rows(pg, "select id\nfrom big\nwhere )", "@ID", 0, 5);
  EXPECT_NE(syntax.find("\xD1\xF2\xF0\xEE\xEA\xE0:3 \xEA\xEE\xEB\xEE\xED\xEA\xE0:7<br>"), std::string::npos) << syntax;
  EXPECT_EQ(Rows(pg, "drop table big; drop table seen_log; drop sequence seen", "x"), "");
}

// The session pool itself (this program's own copy of it, apart from the loaded library's),
// under many threads: the places of the threads, the bound of Pool_Size, waiting for a busy
// server's session and going beyond the pool.
dbgate::TTarget SqliteTarget() { return {dbgate::TBackend::Sqlite, (Env->Root / "data/shop.db").string()}; }
dbgate::TTarget PgTarget() { return {dbgate::TBackend::Postgres, Env->PgConn}; }

// Each thread gets its own SQLite connection and gets the same one again; none waits. SQLite
// keeps no memory statistics, so its allocator takes no shared mutex.
TEST(DbgateSessionPool, SqliteKeepsAConnectionPerThread) {
  constexpr int kThreads = 12;
  std::vector<const dbgate::TSession*> first(kThreads), second(kThreads);
  std::vector<char> pooled(kThreads);  // (not vector<bool>, whose elements share bytes)
  std::barrier allHold(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      {
        const dbgate::TSessionLease lease = dbgate::AcquireSession(SqliteTarget(), "", "", 64);
        first[t] = &*lease;
        pooled[t] = lease.Pooled();
        allHold.arrive_and_wait();  // every thread holds one at once
      }
      for (int k = 0; k < 20; ++k) {
        const dbgate::TSessionLease lease = dbgate::AcquireSession(SqliteTarget(), "", "", 64);
        if (k == 0 || &*lease != first[t]) second[t] = &*lease;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(pooled[t]) << t;
    EXPECT_EQ(second[t], first[t]) << "thread " << t << " got another thread's connection";
    for (int u = 0; u < t; ++u) EXPECT_NE(first[t], first[u]);
  }
  EXPECT_EQ(sqlite3_memory_used(), 0);
  dbgate::DropIdleSessions();
  EXPECT_EQ(dbgate::IdleSessionCount(), 0u);
}

// A logon never has more than Pool_Size sessions of the pool, idle or in use, however many
// threads call; a smaller Pool_Size replaces the pool, and a session that keeps state is not kept.
TEST(DbgateSessionPool, PoolSizeBoundsTheSessionsOfALogon) {
  struct Case {
    const char* name;
    dbgate::TTarget target;
    std::string user, password;
  };
  std::vector<Case> cases{{"sqlite", SqliteTarget(), "", ""}};
  if (Env->PgStarted) cases.push_back({"postgres", PgTarget(), "tessera", "secret"});
  for (const Case& c : cases) {
    dbgate::DropIdleSessions();
    constexpr std::size_t kPool = 3;
    constexpr int kThreads = 24, kCalls = 30;
    std::atomic<int> holding{0}, most{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int k = 0; k < kCalls; ++k) {
          try {
            const dbgate::TSessionLease lease = dbgate::AcquireSession(c.target, c.user, c.password, kPool);
            if (!lease.Pooled()) continue;
            const int now = ++holding;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            auto data = lease->CreateDataSet();
            data->SetSql("select 1 as v");
            data->Open();
            if (data->FieldText(0) != "1") ++failed;
            data.reset();
            --holding;
          } catch (const dbgate::TDbError&) {
            ++failed;
          }
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0) << c.name;
    EXPECT_LE(most.load(), static_cast<int>(kPool)) << c.name;
    EXPECT_GE(most.load(), 1) << c.name;
    EXPECT_LE(dbgate::IdleSessionCount(), kPool) << c.name;
    // A pool of another size replaces the old one, whose idle sessions go.
    { const dbgate::TSessionLease lease = dbgate::AcquireSession(c.target, c.user, c.password, 1); }
    EXPECT_EQ(dbgate::IdleSessionCount(), 1u) << c.name;
    // A session on which a call made a temporary table that a reset cannot drop (SQLite's)
    // goes when it is given back.
    {
      const dbgate::TSessionLease lease = dbgate::AcquireSession(c.target, c.user, c.password, 1);
      auto data = lease->CreateDataSet();
      data->SetSql("create temp table scratch (x integer)");
      data->Open();
    }
    EXPECT_EQ(dbgate::IdleSessionCount(), std::string(c.name) == "sqlite" ? 0u : 1u) << c.name;
    // A fresh logon with the pool full takes an idle session's place rather than going beyond.
    { const dbgate::TSessionLease lease = dbgate::AcquireSession(c.target, c.user, c.password, 1); }
    {
      const dbgate::TSessionLease lease = dbgate::AcquireSession(c.target, c.user, c.password, 1, true);
      EXPECT_TRUE(lease.Pooled()) << c.name;
      EXPECT_EQ(dbgate::IdleSessionCount(), 0u) << c.name;
    }
    EXPECT_EQ(dbgate::IdleSessionCount(), 1u) << c.name;
  }
  dbgate::DropIdleSessions();
}

// With all of a server logon's sessions in use, a call waits for one to come back and gets
// it, calls in line in their order; when none comes back in time a call logs on beyond the
// pool; an interruption ends the wait.
TEST(DbgateSessionPool, ACallWaitsForABusyServersSession) {
  ASSERT_TRUE(Env->PgStarted) << "PostgreSQL did not start";
  dbgate::DropIdleSessions();
  auto take = [] { return dbgate::AcquireSession(PgTarget(), "tessera", "secret", 1); };
  std::optional<dbgate::TSessionLease> held(take());
  const dbgate::TSession* heldSession = &**held;
  const dbgate::TSession* got = nullptr;
  bool gotPooled = false;
  std::thread waiter([&] {
    const dbgate::TSessionLease lease = take();
    got = &*lease;
    gotPooled = lease.Pooled();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  held.reset();
  waiter.join();
  EXPECT_EQ(got, heldSession);
  EXPECT_TRUE(gotPooled);

  // Calls in line get the session in their order, each one handed on as the one before ends.
  {
    held.emplace(take());
    std::vector<int> order;
    std::mutex orderLock;
    std::vector<std::thread> line;
    for (int k = 0; k < 3; ++k) {
      line.emplace_back([&, k] {
        const dbgate::TSessionLease lease = take();
        std::lock_guard guard(orderLock);
        order.push_back(lease.Pooled() ? k : -1);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // in line before the next
    }
    held.reset();
    for (auto& t : line) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  }

  held.emplace(take());
  const auto start = std::chrono::steady_clock::now();
  {
    const dbgate::TSessionLease beyond = take();
    EXPECT_FALSE(beyond.Pooled());
    EXPECT_NE(&*beyond, &**held);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));

  std::string why;
  std::thread interrupted([&] {
    try {
      const dbgate::TSessionLease lease = take();
    } catch (const dbgate::TDbError& e) {
      why = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dbgate::SetInterrupted(true);
  dbgate::DropIdleSessions();
  interrupted.join();
  dbgate::SetInterrupted(false);
  EXPECT_EQ(why, dbgate::InterruptedMessage);
  held.reset();
  dbgate::DropIdleSessions();
}

TEST(Dbgate, RowInPageWrapsAt16Bits) {
  struct Case { std::uint16_t row, page, size; int want; };
  const Case cases[] = {
      {1, 0, 0, 0},      {65535, 9, 0, 0},  {10, 1, 10, -1},  {11, 1, 10, 0},
      {20, 1, 10, 0},    {21, 1, 10, 1},    {4465, 4464, 1, 0},  // 4464*1+1
      {1, 6554, 10, -1},  // 6554*10+1 wraps to 5
      {5, 6554, 10, 0},  {15, 6554, 10, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dbgate::RowInPage(c.row, c.page, c.size), c.want) << c.row << " " << c.page << " " << c.size;
}

}  // namespace
}  // namespace tessera
