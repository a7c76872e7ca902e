// Tests of the dispatcher's path rules and fixed pages.
#include "server/Dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tessera {
namespace {

TEST(InsideFolder, ComparesExactlyAndNeedsASeparator) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/r/web/a.html", true},   {"/r/web/sub/a", true}, {"/r/web", false},
      {"/r/WEB/a.html", false},  // another folder on a case-sensitive file system
      {"/r/webx/a.html", false}, {"/r/we", false},       {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideFolder(c.path, "/r/web"), c.inside) << c.path;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-dispatch-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::system(("mkdir -p " + dir_ + "/a " + dir_ + "/b " + dir_ + "/info").c_str());
    std::ofstream(dir_ + "/a/index.htm") << "x";
    std::ofstream(dir_ + "/a/index.thtml") << "x";
    std::ofstream(dir_ + "/info/Test.info") << "line one\nline two\r\nlast";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(Folder, FindIndexFileTakesTheFirstListedFileThatExists) {
  std::vector<std::string> list{"index.html", "", "index.htm", "index.thtml"};
  EXPECT_EQ(FindIndexFile(dir_ + "/a", list), dir_ + "/a/index.htm");
  EXPECT_EQ(FindIndexFile(dir_ + "/a", {"index.thtml"}), dir_ + "/a/index.thtml");
  EXPECT_EQ(FindIndexFile(dir_ + "/a", {}), dir_ + "/a");
  EXPECT_EQ(FindIndexFile(dir_ + "/b", list), dir_ + "/b");
  EXPECT_EQ(FindIndexFile(dir_ + "/a/index.htm", list), dir_ + "/a/index.htm");
  EXPECT_EQ(FindIndexFile(dir_ + "/none", list), dir_ + "/none");
}

TEST_F(Folder, CommandPageShowsTheFileOrSaysItIsNotFound) {
  std::string info = dir_ + "/info";
  const std::string head = "<html><head><title>Info about WebServer</title></head><body>";
  EXPECT_EQ(CommandPage(info, "Test"), head + "line one\r\nline two\r\nlast\r\n</body></html>");
  for (const char* name : {"test", "missing", "../info/Test", "..", "a\\b", "c:x"})
    EXPECT_EQ(CommandPage(info, name), head + "Command not found !</body></html>") << name;
}

TEST(FixedReplies, CarryTheirTextsAndStatus) {
  THttpReply denied;
  SendAccessDenied(denied);
  EXPECT_EQ(denied.Status, 403);
  EXPECT_EQ(denied.ContentText,
            "<html><head><title>Error</title></head><body><h1>Access denied</h1>\rYou do not "
            "have sufficient priviligies to access this document.</body></html>");
  THttpReply failed;
  SendAuthFailed(failed);
  EXPECT_EQ(failed.AuthRealm, "Vireo http server tessera");
  EXPECT_EQ(failed.ContentText,
            "<html><head><title>Error</title></head><body><h1>Authentication failed</h1>\r"
            "</body></html>");
}

}  // namespace
}  // namespace tessera
