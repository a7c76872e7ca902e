// The scaffold's pure parts: getTableInfo's text read, and names quoted and fields made by the
// rules of each database.
#include "scaffold/Scaffold.h"

#include <gtest/gtest.h>

namespace tessera::scaffold {
namespace {

TEST(ReadTableText, ReadsEveryKindAndRefusesBrokenLines) {
  TTableInfo info;
  std::string error;
  // The fields after the word "column" are name, kind, type, length, key and two flags. The
  // carriage return on the second column line and the unknown word "new" on the last line must not
  // make the read fail.
  ASSERT_TRUE(ReadTableText("backend\tpostgresql\ntable\tItems\ncolumn\tid\tN\tinteger\t0\t1\t1\t1\n"
                            "column\tname\tS\tvarchar(9)\t9\t0\t0\t0\r\nforeign\tkind\tkinds\tid\tlabel\nnew\tx\n",
                            info, error))
      << error;
  EXPECT_EQ(info.Backend, "postgresql");
  EXPECT_EQ(info.Table, "Items");
  // The read stops here on a wrong count, because the checks below index into the columns.
  ASSERT_EQ(info.Columns.size(), 2u);
  EXPECT_TRUE(info.Columns[0].Generated && info.Columns[0].NotNull);
  EXPECT_EQ(info.Columns[0].Key, 1);
  EXPECT_EQ(info.Columns[1].Length, 9);
  ASSERT_EQ(info.Foreign.size(), 1u);
  EXPECT_EQ(info.Foreign[0].Label, "label");

  const struct {
    const char* Text;
    const char* Error;
  } refused[] = {
      {"error\tno table or view x\n", "no table or view x"},
      {"table\tt\ncolumn\tid\tN\tint\t0\t1\t1\n", "line 2 of the table's description: a column line needs eight fields"},
      {"table\tt\ncolumn\tid\tX\tint\t0\t1\t1\t0\n", "line 2 of the table's description: a column's kind is none of N, S, T, D, BLOB"},
      {"table\tt\ncolumn\tid\tN\tint\t-1\t1\t1\t0\n", "line 2 of the table's description: a column's length, key or flags are no numbers"},
      {"table\tt\n", "the table has no columns"},
      {"", "the data library named no table"},
  };
  // The same info and error go into every call. The first read left two columns in info, yet a
  // text without column lines must still be told that it has none.
  for (const auto& c : refused) {
    EXPECT_FALSE(ReadTableText(c.Text, info, error)) << c.Text;
    EXPECT_EQ(error, c.Error) << c.Text;
  }
}

// Reads the text, builds the site and returns the first file, which holds the description. An
// empty result means that either step refused, with the reason in error.
std::string DescriptionOf(const std::string& text, std::string& error) {
  TTableInfo info;
  std::vector<TScaffoldFile> files;
  if (!ReadTableText(text, info, error) || !BuildSite(info, {"dblib:dbgate,sid:x"}, files, error)) return "";
  return files.front().Text;
}

TEST(BuildSite, QuotesNamesAsEachDatabaseFoldsThem) {
  // The @names form stands while no name needs quotes; one that does makes the list be written
  // out, without the generated key. PostgreSQL folds unquoted names to lower case and Oracle to
  // upper case, so "Name" needs quotes in the one and "name" in the other. A reserved word is
  // quoted too, and a quote inside a name is doubled.
  const struct {
    const char* Backend;
    const char* Columns;  // column lines after the key "id"
    const char* Insert;
  } cases[] = {
      {"sqlite", "column\tName\tS\ttext(5)\t5\t0\t0\t0\n", "insert into t (@names) values (@values)"},
      {"postgresql", "column\tName\tS\tvarchar(5)\t5\t0\t0\t0\n", "insert into t (\"Name\") values (@values)"},
      {"postgresql", "column\tname\tS\tvarchar(5)\t5\t0\t0\t0\n", "insert into t (@names) values (@values)"},
      {"oracle", "column\tname\tS\tVARCHAR2\t5\t0\t0\t0\n", "insert into t (\"name\") values (@values)"},
      {"sqlite", "column\tselect\tT\ttext\t0\t0\t0\t0\n", "insert into t (\"select\") values (@values)"},
      {"sqlite", "column\ta \"b\"\tT\ttext\t0\t0\t0\t0\n", "insert into t (\"a \"\"b\"\"\") values (@values)"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string table = std::string("backend\t") + c.Backend + "\ntable\t" +
                              (std::string(c.Backend) == "oracle" ? "T" : "t") + "\ncolumn\tid\tN\tint\t0\t1\t1\t1\n" +
                              c.Columns;
    std::string d = DescriptionOf(table, error);
    // Oracle's table is named T so that it needs no quotes itself. Its 13 characters "insert into
    // T" are changed to the lower-case form, which lets all rows share one expected statement.
    if (std::string(c.Backend) == "oracle") {
      const std::size_t at = d.find("insert into T");
      if (at != std::string::npos) d.replace(at, 13, "insert into t");
    }
    EXPECT_NE(d.find(c.Insert), std::string::npos) << c.Backend << " " << c.Columns << "\n" << d << error;
  }
}

TEST(BuildSite, RefusesTablesItCannotWrite) {
  std::string error;
  EXPECT_EQ(DescriptionOf("table\tt\ncolumn\tname\tS\ttext\t0\t0\t0\t0\n", error), "");
  EXPECT_EQ(error, "the table t has no primary key: its rows cannot be told apart");
  // This table has a key, so the brace in the second name is what gets it refused.
  EXPECT_EQ(DescriptionOf("table\tt\ncolumn\tid\tN\tint\t0\t1\t0\t0\ncolumn\ta}\tS\ttext\t0\t0\t0\t0\n", error), "");
  EXPECT_EQ(error, "the column a} holds a brace, which a description cannot hold");
}

}  // namespace
}  // namespace tessera::scaffold
