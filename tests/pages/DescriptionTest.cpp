// Description files: the reader's syntax rules, Find and TreeValue, the name resolution that
// keeps descriptions inside the page's folder, the code tables, and filling statements.
#include "pages/sdb_job.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pages/sdb2thtml.h"
#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

using test::TTempDir;

// "name=value|" per element, children in parentheses, for comparing trees.
std::string Dump(const std::vector<std::unique_ptr<TTreeElem>>& elems) {
  std::string out;
  for (const auto& e : elems) {
    out += "[" + e->Name + "=" + e->Value;
    if (!e->Children.empty()) out += "(" + Dump(e->Children) + ")";
    out += "]";
  }
  return out;
}

std::string Tree(const std::string& text) {
  TTempDir dir;
  TSDB_Parser p(dir.Write("d._sdb", text));
  EXPECT_TRUE(p.Opened);
  p.Load();
  return Dump(p.Roots);
}

TEST(Description, ReadsTheSyntax) {
  struct Case { std::string text, tree; };
  const Case cases[] = {
      {"{sql {q {id 0} {text select * from T}}}", "[sql=([q=([id=0][text=select * from T])])]"},
      {"{a}", "[a=]"},
      {"{a  b}", "[a= b]"},
      {"{a b }", "[a=b ]"},
      {"{ b}", "[=b]"},
      {"{a x {b y} z}", "[a=x ([b=y])]"},
      {"{a\tb}", "[a=b]"},
      {"junk {a} more", "[a=]"},
      // a value runs on across lines, the next line's leading spaces kept, nothing for the break
      {"{text select *\n  from T}", "[text=select *  from T]"},
      {"{text a\r\nb\rc}", "[text=abc]"},
      // comment lines: only the first two characters count
      {"// {x}\n{a}\n  // {b}", "[a=][b=]"},
      {"/* {x}\n{y}\n*/ {a}\n{b}", "[a=][b=]"},
      {"{a v\n// gone\nw}", "[a=vw]"},
      // a line end inside a name ends it: the next lines up to a brace become the value
      {"{fields\n  {f\n    {name ID}\n  }\n}", "[fields=  ([f=    ([name=ID])])]"},
      {"{text\nselect 1}", "[text=select 1]"},
      // left open at the end: kept as read
      {"{a {b c", "[a=([b=c])]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tree(c.text), c.tree) << c.text;
}

TEST(Description, UnmatchedCloseFailsLoad) {
  TTempDir dir;
  TSDB_Parser p(dir.Write("d._sdb", "{a}\n{b}}\n"));
  ASSERT_TRUE(p.Opened);
  try {
    p.Load();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
  }
}

TEST(Description, OpensByExtensionOnly) {
  TTempDir dir;
  struct Case { std::string name; int kind; bool opened; };
  const Case cases[] = {{"a._SDB", 1, true}, {"a.PSDB", 2, true}, {"a.psdb", 2, true}, {"a.sdb", 0, false},
                        {"a.txt", 0, false}, {"noext", 0, false}, {"missing._sdb", 1, false}};
  for (const Case& c : cases) {
    const std::string path = c.name == "missing._sdb" ? (dir.Path / c.name).string() : dir.Write(c.name, "{a}");
    TSDB_Parser p(path);
    EXPECT_EQ(p.FileKind, c.kind) << c.name;
    EXPECT_EQ(p.Opened, c.opened) << c.name;
    TTreeResult r;
    if (!p.Opened) {
      EXPECT_FALSE(p.Find(0, {"a"}, r));
    }
  }
  // A folder with a description's name is no description.
  std::filesystem::create_directories(dir.Path / "dir._sdb");
  EXPECT_FALSE(TSDB_Parser((dir.Path / "dir._sdb").string()).Opened);
  EXPECT_FALSE(TSDB_Parser("").Opened);
}

TEST(Description, FindWalksOneListAndTreeValueIgnoresCase) {
  TTempDir dir;
  TSDB_Parser p(dir.Write("d._sdb",
                          "{fields {f {name ID} {NAME dup} {type N}} {f {name NAME}} {x}}\n"
                          "{fields {f {name OTHER}}}\n{sql {q {id 0}}}\n{sql {q {id 1}} {leaf}}\n"
                          "{form {caption {id 1}}{caption}}"));
  p.Load();
  TTreeResult r;
  ASSERT_TRUE(p.Find(0, {"fields", "f"}, r));
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"name=ID", "NAME=dup", "type=N"}));
  EXPECT_EQ(TSDB_Parser::TreeValue(r, "NAME"), "ID");
  EXPECT_EQ(TSDB_Parser::TreeValue(r, "missing"), "");
  ASSERT_TRUE(p.Find(1, {"fields", "f"}, r));
  EXPECT_EQ(TSDB_Parser::TreeValue(r, "name"), "NAME");
  // The index counts inside one parent: the second "fields" has its own count, one "f".
  EXPECT_FALSE(p.Find(2, {"fields", "f"}, r));
  EXPECT_TRUE(r.Empty());
  // a parent without a match is passed over for the next one of that name
  ASSERT_TRUE(p.Find(0, {"sql", "leaf"}, r));
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(p.Find(1, {"sql", "q"}, r));
  EXPECT_FALSE(p.Find(0, {"Fields", "f"}, r));  // names match exactly
  // A negative index asks for a match with an empty value and never fills the result.
  EXPECT_TRUE(p.Find(-1, {"form", "caption"}, r));
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(p.Find(-1, {"none"}, r));
}

TEST(Description, ResolvesNamesInsideThePageFolderOnly) {
  struct Case { std::string name, path; };
  const Case cases[] = {
      {"a._sdb", "/w/a._sdb"},         {"sub/a._sdb", "/w/sub/a._sdb"}, {"sub\\a._sdb", "/w/sub/a._sdb"},
      {"/etc/a._sdb", ""},             {"\\a._sdb", ""},               {"C:a._sdb", ""},
      {"../a._sdb", ""},               {"sub/../../a._sdb", ""},       {"sub\\..\\a._sdb", ""},
      {"", ""},                        {"a.._sdb", "/w/a.._sdb"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDescriptionPath("/w", c.name), c.path) << c.name;
}

TEST(CodeTables, KindsCaptionsAndLiterals) {
  EXPECT_EQ(OperationKind("ins"), opInsert);
  EXPECT_EQ(OperationKind("insby"), opInsertBy);
  EXPECT_EQ(OperationKind("INS"), opNone);
  EXPECT_EQ(FieldKind("BLOB"), fkBlob);
  EXPECT_EQ(FieldKind("n"), fkNone);
  EXPECT_EQ(OperationCaption(1, 4), "Insert by");
  EXPECT_EQ(OperationCaption(0, 3), "\xD3\xE4\xE0\xEB\xE8\xF2\xFC");  // "Удалить"
  EXPECT_EQ(OperationCaption(0, 0), "");
  // A UTF-8 site gets the same captions in UTF-8.
  EXPECT_EQ(OperationCaption(0, 3, TCharset::Utf8), "\xD0\xA3\xD0\xB4\xD0\xB0\xD0\xBB\xD0\xB8\xD1\x82\xD1\x8C");
  EXPECT_EQ(OperationCaption(1, 4, TCharset::Utf8), "Insert by");
  struct Case { std::string value; TFieldKind kind; std::string want; };
  const Case cases[] = {
      // An empty value is no value: NULL of every kind.
      {"1,5", fkNumber, "1.5"}, {"", fkNumber, "NULL"}, {"", fkString, "NULL"},  {"", fkDate, "NULL"},
      {"x", fkNone, "NULL"},    {"O'Brien", fkString, "'O''Brien'"},          {"", fkBlob, "NULL"},
      {"b'", fkBlob, "'b'''"},  {"t", fkText, "'t'"},   {"", fkText, "NULL"},
      {"01-02-2026", fkDate, "to_date('01-02-2026','dd-mm-yyyy')"},
  };
  for (const Case& c : cases) EXPECT_EQ(SqlLiteral(c.value, c.kind), c.want) << c.value;
}

TEST(FillStatement, ValuesOutsideLiteralsMustBeNumbers) {
  struct Case { std::string sql, value; bool ok; std::string want; };
  const Case cases[] = {
      {"where ID=:ID", "5", true, "where ID=5"},
      {"where ID=:id", "-2.5", true, "where ID=-2.5"},
      {"where ID=:ID", "", true, "where ID="},
      {"where ID=:ID", "1 or 1=1", false, ""},
      {"where ID=:ID", "1.", false, ""},
      {"where N=':ID'", "it's", true, "where N='it''s'"},
      {"where N=':ID' and ID=:ID", "x", false, ""},
      {"where :ID=ID", "1", true, "where :ID=ID"},        // "=" is no word end
      {"where X=5-:ID", "-1", true, "where X=5- -1"},     // never "--"
      {"where A=:IDX", "1", true, "where A=:IDX"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(FillStatement(c.sql, {{":ID", c.value, std::string::npos, true}}, out), c.ok) << c.sql;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.sql;
    }
  }
  // Inserted text is never searched again, so a value cannot bring in a placeholder.
  std::string out;
  EXPECT_TRUE(FillStatement("(@names) values (@values) :A",
                            {{"@names", "A", 1, false}, {"@values", "'@names_values :A'", 1, false},
                             {"@names_values", "A='x'", 1, false}, {":A", "7", 1, true}},
                            out));
  EXPECT_EQ(out, "(A) values ('@names_values :A') 7");
  EXPECT_FALSE(FillStatement(std::string("a\0b", 3), {}, out));
}

}  // namespace
}  // namespace tessera
