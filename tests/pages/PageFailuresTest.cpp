// Page failures: the data library's error blocks read back, and the panel's statement with its
// request values and the database's error position.
#include "pages/PageFailures.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(ReadDatabaseErrorBlock, ReadsBothBlocksInEitherCharset) {
  const struct {
    const char* Rows;
    bool Found;
    const char* Message;
    int Line, Column;
  } cases[] = {
      // The statement block in code page 1251, rows after it.
      {"<h2><font color=\"red\">\xCE\xF8\xE8\xE1\xEA\xE0<br> \xD1\xF2\xF0\xEE\xEA\xE0:2 \xEA\xEE\xEB\xEE\xED\xEA\xE0:18<br>"
       " \xEF\xF0\xE8\xF7\xE8\xED\xE0:no such column: nme</font></h2><tr>row</tr>",
       true, "no such column: nme", 2, 18},
      // The same in UTF-8, after rows of an earlier statement.
      {"<p>x</p><h2><font color=\"red\">Ошибка базы данных<br> Строка:1 колонка:7<br> причина:syntax error</font></h2>",
       true, "syntax error", 1, 7},
      // The logon block names no place.
      {"<h2><font color=\"red\">Ошибка базы данных<br> причина:password authentication failed</font></h2>", true,
       "password authentication failed", 0, 0},
      {"<tr><td>rows only</td></tr>", false, "", 0, 0},
      {"<h2><font color=\"red\">no line break</font></h2>", false, "", 0, 0},
      {"<h2><font color=\"red\">x<br> never closed", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    std::string message;
    int line = -1, column = -1;
    EXPECT_EQ(ReadDatabaseErrorBlock(c.Rows, message, line, column), c.Found) << c.Rows;
    if (!c.Found) continue;
    EXPECT_EQ(message, c.Message);
    EXPECT_EQ(line, c.Line);
    EXPECT_EQ(column, c.Column);
  }
}

TEST(FailurePanels, MarksValuesAndTheErrorPositionOfOneStatement) {
  TPageFailure f{"database error", "no such column: nme"};
  f.Page = "/site/web/p.thtml";
  f.Statement = "select a\nfrom t where id = 5 and nme = '<b>'";
  f.Values = {{"id", "5"}, {"x", "<b>"}};
  f.ErrorLine = 2;
  f.ErrorColumn = 25;
  const std::string panel = FailurePanels({f});
  EXPECT_NE(panel.find("from t where id = <mark title=\"request value id\">5</mark> and "
                       "<span class=\"error-at\" title=\"the database's error position\">n</span>me = &#39;"
                       "<mark title=\"request value x\">&lt;b&gt;</mark>&#39;"),
            std::string::npos)
      << panel;
  // Of several statements the block does not say which one failed: no position is marked.
  f.Statement = "select 1; " + f.Statement;
  EXPECT_EQ(FailurePanels({f}).find("error-at"), std::string::npos);
  EXPECT_EQ(FailureLogLine(f), "Page /site/web/p.thtml line 0: database error: no such column: nme");
}

}  // namespace
}  // namespace tessera
