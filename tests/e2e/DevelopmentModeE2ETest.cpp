// Development mode through the real program: each kind of page failure shows its panel (page,
// line, source, statement with the request values, the database's error position) to a client
// that Site_DebugClients allows and to no other, and its event log line names the page and the
// line in every mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "Harness.h"

namespace tessera::e2e {
namespace {

// Builds a small site of deliberately failing pages, runs the server on it and checks what a
// client sees and what the log says. Each test first calls Start with its own settings lines,
// which writes the files and starts the site; TearDown stops it again. The table kFailures is
// shared by the test that expects the panels and the test that expects none, so a new failure kind
// added there is tried with debugging on and off. Page files and expected line numbers belong
// together: moving a tag to another line breaks the expectations.
class DevelopmentMode : public ::testing::Test, protected TSiteHost {
 protected:
  // The settings text is appended behind the [Main] heading, so its lines fall into that section;
  // each needs its own line end.
  void Start(const std::string& settings) {
    const TTempDir& d = dir_;
    std::filesystem::create_directories(d.Path() + "/prog/lib-db");
    std::filesystem::copy_file(TESSERA_BINARY_DIR "/lib-db/dbgate.so", d.Path() + "/prog/lib-db/dbgate.so");
    d.Write("prog/lib-db/dbgate.ini", "[databases]\nshop=sqlite:data/shop.db\n");
    // SQLite takes an empty file as a database without tables, so statements reach the engine and
    // fail there on a missing column or table.
    d.Write("prog/data/shop.db", "");
    d.Write("prog/tessera.ini", "[Main]\ncbInnerPHP_Checked=False\n" + settings);
    d.Write("site/web/db.thtml",
            "<html><body>\n<h1>Rows</h1>\n<SQL2 connect=\"dblib:dbgate,sid:shop\">\nselect 1 as one\n"
            "where 1 = @id and nme = 2\n</SQL2>\n</body></html>\n");
    d.Write("site/web/include.thtml", "<p>a</p>\n<INCLUDE src=\"none.thtml\">\n");
    d.Write("site/web/row.thtml",
            "\n\n<SQL2 connect=\"dblib:dbgate,sid:shop,u:app,p:secret\" rowdest=\"none.html\">select 1 as x</SQL2>\n");
    d.Write("site/web/broken._sdb", "{form\n}}\n");
    d.Write("site/web/form.thtml", "a\n<DBFORM id=\"x\" src=\"broken._sdb\">\n");
    d.Write("site/web/outer.thtml", "<INCLUDE src=\"form.thtml\">\n");
    d.Write("site/web/self.thtml", "x\n<INCLUDE src=\"self.thtml\">\n");
    // The names and values placeholders are filled from the posted fields, so the statement is
    // complete before the missing table makes it fail.
    d.Write("site/web/save._sdb", "{sql {q {id 1} {text insert into nowhere (@names) values (@values)}}}\n"
                                  "{fields {f {name NAME} {type S}}}\n");
    d.Write("site/web/save.thtml", "<p>saving</p>\n<DBACTION id=\"f\" connect=\"dblib:dbgate,sid:shop\">\n");
    d.Write("site/web/fails.php", "<?php\necho 'before';\nundefined_function();\n");
    ASSERT_TRUE(StartSite());
  }
  // Stopping is a check too: any result but 0 fails the test that has just run.
  void TearDown() override { EXPECT_EQ(StopSite(), 0); }
};

// One failing request and the pieces of HTML its panel must contain. The texts are matched as
// sent, so they hold the escaped form of quotes and angle brackets.
struct TFailureCase {
  const char* Target;
  const char* Kind;
  const char* Place;  // the panel's page and line
  const char* Shown;  // more the panel holds
};

const TFailureCase kFailures[] = {
    {"/db.thtml?id=5", "database error", "db.thtml</b>, line <b class=\"line\">3</b>",
     "where 1 = <mark title=\"request value id\">5</mark> and <span class=\"error-at\""},
    {"/include.thtml", "missing include", "include.thtml</b>, line <b class=\"line\">2</b>",
     "<b class=\"failing\">&gt;     2 | &lt;INCLUDE src=&quot;none.thtml&quot;&gt;</b>"},
    {"/row.thtml", "missing row template", "row.thtml</b>, line <b class=\"line\">3</b>",
     "<code class=\"tag\">&lt;SQL2 connect=&quot;dblib:dbgate,sid:shop,u:app,p:***&quot; rowdest=&quot;none.html&quot;&gt;"},
    {"/form.thtml", "description error", "form.thtml</b>, line <b class=\"line\">2</b>",
     "Description file format error: &quot;}&quot; without &quot;{&quot; in line 2"},
    {"/self.thtml", "page budget", "self.thtml</b>, line <b class=\"line\">2</b>", "include depth limit was reached"},
    {"/fails.php", "PHP error", "fails.php</b>, line <b class=\"line\">0</b>", "the PHP interpreter answered 500"},
};

TEST_F(DevelopmentMode, EachFailureShowsItsPanelToLoopbackOnly) {
  Start("Site_Debug=True\n");
  for (const TFailureCase& c : kFailures) {
    // The same bytes go out from both addresses, so the client's address is the only difference
    // between the two replies.
    const std::string request = "GET " + std::string(c.Target) + " HTTP/1.1\r\nHost: test.local\r\n\r\n";
    const std::string local = BodyOf(Http(port_, request));
    EXPECT_NE(local.find("<b>" + std::string(c.Kind) + "</b> in <b class=\"page\">"), std::string::npos)
        << c.Target << "\n" << local;
    EXPECT_NE(local.find(c.Place), std::string::npos) << c.Target << "\n" << local;
    EXPECT_NE(local.find(c.Shown), std::string::npos) << c.Target << "\n" << local;
    const std::string other = HttpFrom("127.0.0.2", port_, request);
    EXPECT_EQ(other.find("tessera-debug"), std::string::npos) << c.Target << "\n" << other;
    const std::string target = c.Target;
    // Cuts the page name out of the target: "/db.thtml?id=5" has its "?" at 9, so 8 characters
    // from 1 give "db.thtml". Without a "?" the count is huge and substr takes the rest.
    EXPECT_TRUE(server_->WaitForLine(target.substr(1, target.find('?') - 1) + " line ")) << c.Target;
  }
  // The broken description still answers 500 with its message, the panel after it.
  const std::string form = Http(port_, "GET /form.thtml HTTP/1.1\r\nHost: test.local\r\n\r\n");
  EXPECT_EQ(StatusOf(form), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(BodyOf(form).find("Description file format error"), 0u) << form;
  EXPECT_EQ(StatusOf(HttpFrom("127.0.0.2", port_, "GET /form.thtml HTTP/1.1\r\nHost: test.local\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error");
  // Through an INCLUDE: one panel, on the included page's line.
  const std::string included = BodyOf(Get(port_, "/outer.thtml"));
  // Equal first and last positions mean one panel or none; the next check rules out none.
  EXPECT_EQ(included.find("tessera-debug"), included.rfind("tessera-debug")) << included;
  EXPECT_NE(included.find("form.thtml</b>, line <b class=\"line\">2</b>"), std::string::npos) << included;
}

TEST_F(DevelopmentMode, PostedFieldsAreMarkedInDbactionsStatement) {
  Start("Site_Debug=True\n");
  // dbaction_id matches the id of the tag in save.thtml, dbaction_src names the description file,
  // and v_NAME supplies the field NAME.
  const std::string body = "dbaction_id=f&dbaction_src=save._sdb&dbaction_mode=1&v_NAME=Plum";
  const std::string page = BodyOf(Http(port_, "POST /save.thtml HTTP/1.1\r\nHost: test.local\r\nContent-Type: "
                                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_NE(page.find("save.thtml</b>, line <b class=\"line\">2</b>: <span class=\"message\">no such table: nowhere"),
            std::string::npos)
      << page;
  // The mark sits between the escaped quotes and names the request parameter v_NAME, not the field
  // NAME that it fills.
  EXPECT_NE(page.find("insert into nowhere (NAME) values (&#39;<mark title=\"request value v_NAME\">Plum</mark>&#39;)"),
            std::string::npos)
      << page;
}

TEST_F(DevelopmentMode, PanelEscapesWhatItShows) {
  Start("Site_Debug=True\n");
  const std::string page = BodyOf(Get(port_, "/db.thtml?id=%3Cscript%3Ex%3C/script%3E"));
  // The search for a raw script tag starts at the panel, so only the panel's own output is judged.
  const std::size_t panel = page.find("<div class=\"tessera-debug\"");
  ASSERT_NE(panel, std::string::npos) << page;
  EXPECT_EQ(page.find("<script>", panel), std::string::npos) << page;
  EXPECT_EQ(BodyOf(Get(port_, "/row.thtml")).find("secret"), std::string::npos);  // a connect text's password
  EXPECT_NE(page.find("<mark title=\"request value id\">&lt;script&gt;x&lt;/script&gt;</mark>", panel), std::string::npos)
      << page;
}

TEST_F(DevelopmentMode, LogNamesPageAndLineWithoutThePanel) {
  // No settings at all: the panel must be absent even for the client that gets it once Site_Debug
  // is on.
  Start("");
  for (const TFailureCase& c : kFailures)
    EXPECT_EQ(BodyOf(Get(port_, c.Target)).find("tessera-debug"), std::string::npos) << c.Target;
  const char* lines[] = {"db.thtml line 3: database error: no such column: nme",
                         "include.thtml line 2: missing include: no page file none.thtml",
                         "row.thtml line 3: missing row template", "form.thtml line 2: description error",
                         "self.thtml line 2: page budget: the request's include depth limit was reached",
                         "fails.php line 0: PHP error"};
  for (const char* line : lines) EXPECT_TRUE(server_->WaitForLine(line)) << line;
}

TEST_F(DevelopmentMode, OtherClientsWhenListed) {
  Start("Site_Debug=True\nSite_DebugClients=127.0.0.2\n");
  const std::string request = "GET /include.thtml HTTP/1.1\r\nHost: test.local\r\n\r\n";
  EXPECT_NE(HttpFrom("127.0.0.2", port_, request).find("tessera-debug"), std::string::npos);
  EXPECT_EQ(Http(port_, request).find("tessera-debug"), std::string::npos);
}

}  // namespace
}  // namespace tessera::e2e
