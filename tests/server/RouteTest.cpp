// The route of a request: one decision from the record, what each kind of document is, where a
// folder without its slash leads, and the methods each kind takes.
#include "server/Route.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tessera {
namespace {

// Turns requests into routes against a small web folder that is built on disk for each test and
// removed afterwards. The fixture makes the folder tree and the list of index names, and RouteOf
// puts a method and a document through DecideRoute with both. A table test compares the kind and
// path that come out, and another test follows a missing document on to the errors folder. The
// last two tests need no files: they check where a folder named without its slash leads and how
// each kind of route answers a method.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-route-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    folders_.WebFolder = root_ + "/web";
    folders_.ErrorsFolder = root_ + "/web/errors";
    // The names serve the rows of the table below: p.PHP and g.Exe have capitals in their endings
    // and must still be recognized, and a .cgi file lies both inside and outside cgi-bin because
    // only the one inside is a program.
    for (const char* file : {"web/a.txt", "web/p.thtml", "web/p.PHP", "web/r._sdb", "web/g.Exe", "web/l.dll",
                             "web/cgi-bin/c.cgi", "web/elsewhere.cgi", "web/sub/index.thtml", "web/errors/404.html"}) {
      // An ofstream makes the file but not the folders leading to it, so these come first.
      std::filesystem::create_directories(std::filesystem::path(root_ + "/" + file).parent_path());
      std::ofstream(root_ + "/" + file) << "x";
    }
    // The folder empty has no index file, so even with its slash it gives no page. The name web2
    // begins with web: comparing the paths as plain text would take /../web2/x for a document
    // inside the web folder.
    std::filesystem::create_directories(root_ + "/web/empty");
    std::filesystem::create_directories(root_ + "/web2");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  TRequestRoute RouteOf(const std::string& method, const std::string& document) {
    THttpRequest request;
    request.Method = method;
    request.Document = document;
    // Copied by value, because the request that keeps the route is local and ends with this
    // function.
    const TRequestRoute first = DecideRoute(request, folders_, index_);
    // Decided once: the record keeps it whatever the folder holds afterwards.
    EXPECT_EQ(DecideRoute(request, {}, {}).Kind, first.Kind) << document;
    return first;
  }
  std::string root_;
  TFolders folders_;
  // The folder sub holds only the second name, so /sub/ becomes a page only if the search goes on
  // after index.html is not found.
  std::vector<std::string> index_ = {"index.html", "index.thtml"};
};

TEST_F(Routes, EachDocumentIsDecidedByItsPathAndItsKind) {
  struct Case {
    const char* method;
    const char* document;
    TRouteKind kind;
    const char* path;  // relative to the root; "" for none
  } cases[] = {
      {"GET", "/a.txt", TRouteKind::PlainFile, "/web/a.txt"},
      {"GET", "/p.thtml", TRouteKind::Page, "/web/p.thtml"},
      {"GET", "/p.PHP", TRouteKind::PhpPage, "/web/p.PHP"},
      {"GET", "/r._sdb", TRouteKind::DescriptionFile, "/web/r._sdb"},
      {"GET", "/g.Exe", TRouteKind::GatewayProgram, "/web/g.Exe"},
      {"GET", "/l.dll", TRouteKind::Library, "/web/l.dll"},
      {"GET", "/cgi-bin/c.cgi", TRouteKind::CgiProgram, "/web/cgi-bin/c.cgi"},
      {"GET", "/cgi-bin/c.cgi/more/path", TRouteKind::CgiProgram, "/web/cgi-bin/c.cgi"},
      {"GET", "/elsewhere.cgi", TRouteKind::PlainFile, "/web/elsewhere.cgi"},  // outside the gateway folder
      {"GET", "/sub/", TRouteKind::Page, "/web/sub/index.thtml"},
      {"GET", "/", TRouteKind::Missing, ""},  // no index file in the web folder itself
      {"GET", "/sub", TRouteKind::FolderRedirect, ""},
      {"GET", "/empty", TRouteKind::FolderRedirect, ""},
      {"GET", "/empty/", TRouteKind::Missing, ""},
      {"GET", "/none.txt", TRouteKind::Missing, ""},
      {"GET", "/../web2/x", TRouteKind::OutsideFolder, ""},
      {"GET", "/a%2ftxt", TRouteKind::BadPath, ""},
      {"GET", "/WS_Command=x", TRouteKind::CommandFile, ""},
      {"GET", "/Sessions/x", TRouteKind::SessionPage, ""},
      {"OPTIONS", "*", TRouteKind::ServerOptions, ""},
      {"GET", "*", TRouteKind::BadPath, ""},
  };
  for (const auto& c : cases) {
    const TRequestRoute route = RouteOf(c.method, c.document);
    EXPECT_EQ(route.Kind, c.kind) << c.document;
    // The root differs from run to run, so it is put in front here. An empty path in the row means
    // that the route has no path at all, not that it is the root.
    EXPECT_EQ(route.Path, *c.path ? root_ + c.path : "") << c.document;
    // DecideRoute leaves this flag off even for the Missing rows; the errors route is a separate
    // step.
    EXPECT_FALSE(route.ErrorsFolder) << c.document;
  }
}

TEST_F(Routes, AMissingDocumentGivesWayToTheErrorsPageOnce) {
  THttpRequest request;
  request.Method = "GET";
  request.Document = "/none.txt";
  EXPECT_EQ(DecideRoute(request, folders_, index_).Kind, TRouteKind::Missing);
  // This second decision replaces the Missing one on the request, as the flag read from
  // request.Route below shows.
  const TRequestRoute& errors = DecideErrorsRoute(request, folders_, index_);
  EXPECT_EQ(errors.Kind, TRouteKind::PlainFile);
  EXPECT_EQ(errors.Path, root_ + "/web/errors/404.html");
  EXPECT_TRUE(errors.ErrorsFolder);
  EXPECT_TRUE(request.Route.ErrorsFolder);
  // The errors folder redirects nothing: its folder named without a slash is no page.
  EXPECT_EQ(RouteInFolder(folders_.ErrorsFolder, "/", true, index_).Kind, TRouteKind::Missing);
}

// The slash goes before the question mark, and escapes stay as they came: /a/b%20c with x=1&y=2
// leads to /a/b%20c/?x=1&y=2. Several slashes or backslashes at the front shrink to one slash,
// since a browser reads a location starting with two as the name of another host.
TEST(FolderLocation, TheSameDocumentWithItsSlashAndItsQuery) {
  struct Case {
    const char* document;
    const char* query;
    const char* location;
  } cases[] = {
      {"/sub", "", "/sub/"},
      {"/a/b%20c", "x=1&y=2", "/a/b%20c/?x=1&y=2"},
      {"//evil.example/sub", "", "/evil.example/sub/"},
      {"/\\\\evil.example/sub", "", "/evil.example/sub/"},
  };
  for (const auto& c : cases) {
    THttpRequest request;
    request.Document = c.document;
    request.Query = c.query;
    EXPECT_EQ(FolderLocation(request), c.location) << c.document;
  }
}

TEST(AnswerMethod, DocumentsTakeThreeMethodsProgramsTakeTheirOwn) {
  const TMethodAnswer run = TMethodAnswer::Run, options = TMethodAnswer::Options,
                      refused = TMethodAnswer::NotAllowed, unknown = TMethodAnswer::NotImplemented;
  // The columns hold the answer for documents, for programs and for the server itself. A known
  // method that the route does not take is NotAllowed, as PUT on a page; a name that is not known
  // is NotImplemented on every route, as BREW.
  struct Case {
    const char* method;
    TMethodAnswer document, program, server;
  } cases[] = {
      {"GET", run, run, options},          {"HEAD", run, run, options},
      {"POST", run, run, options},         {"OPTIONS", options, run, options},
      {"PUT", refused, run, options},      {"DELETE", refused, run, options},
      {"PATCH", refused, run, options},    {"TRACE", refused, refused, refused},
      {"CONNECT", refused, refused, refused}, {"BREW", unknown, unknown, unknown},
      {"get", unknown, unknown, unknown},  // method names are case-sensitive
  };
  for (const auto& c : cases) {
    // GatewayProgram is answered like a document here, so PUT is refused for it although
    // CgiProgram in the next loop runs it.
    for (TRouteKind kind : {TRouteKind::PlainFile, TRouteKind::Page, TRouteKind::DescriptionFile,
                            TRouteKind::GatewayProgram, TRouteKind::Missing, TRouteKind::FolderRedirect})
      EXPECT_EQ(AnswerMethod(c.method, kind), c.document) << c.method << " " << static_cast<int>(kind);
    for (TRouteKind kind : {TRouteKind::CgiProgram, TRouteKind::PhpPage})
      EXPECT_EQ(AnswerMethod(c.method, kind), c.program) << c.method << " " << static_cast<int>(kind);
    EXPECT_EQ(AnswerMethod(c.method, TRouteKind::ServerOptions), c.server) << c.method;
  }
  // These texts must agree with the table above: a method listed here is one the route answers
  // there with Run or Options.
  EXPECT_EQ(AllowOf(TRouteKind::Page), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(AllowOf(TRouteKind::CgiProgram), "GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS");
  EXPECT_EQ(AllowOf(TRouteKind::ServerOptions), AllowOf(TRouteKind::CgiProgram));
}

}  // namespace
}  // namespace tessera
