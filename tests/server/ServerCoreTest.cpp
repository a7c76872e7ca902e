// Tests of starting and stopping the server core and what it logs on the way.
#include "server/ServerCore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tessera {
namespace {

// Drives a server core through loading, settings changes, starting and stopping in a temporary
// folder of its own, and judges it by its log lines, last failure and settings. acActivateExecute
// is a toggle: while stopped it tries to start, while listening it stops, and its result tells
// whether the core listens afterwards. A test must therefore know the current state before it
// calls it again.
class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-core-XXXXXX";
    // mkdtemp writes the unique name into its argument, so the template is a writable array and
    // not a literal.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  bool Logged(TServerCore& core, const std::string& text) {
    auto lines = core.Log().Lines();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  std::string dir_;
};

TEST_F(Core, StartsStopsAndStartsAgainKeepingOneHistoryEntryPerRoot) {
  TServerCore core(dir_, dir_ + "/tessera.ini");
  core.LoadSettings();
  core.UpdateSettings([](TSettings& s) { s.edPort = "0"; });
  core.SetRootFolder(dir_ + "/site");
  ::mkdir((dir_ + "/site").c_str(), 0755);
  EXPECT_FALSE(core.Start()) << "no web folder yet";
  EXPECT_TRUE(Logged(core, "Web root folder (" + dir_ + "/site/web) not found."));
  core.RefreshRootFolders();  // the root exists now: its folders are made
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(core.Start());
    EXPECT_TRUE(core.Start()) << "a second start leaves it listening";
    EXPECT_TRUE(Logged(core, "Listening for HTTP connections on :" +
                                 std::to_string(core.ListeningPort()) + "."));
    core.Stop();
    EXPECT_FALSE(core.Listening());
  }
  EXPECT_TRUE(Logged(core, "Stop listening."));
  EXPECT_EQ(core.Settings().lbDirCollection, std::vector<std::string>{dir_ + "/site"});
  EXPECT_FALSE(core.Settings().cbActive);
}

TEST_F(Core, LogsNothingWhileTheLogIsSwitchedOffAndReportsAFailedStart) {
  TServerCore core(dir_, dir_ + "/tessera.ini");
  core.UpdateSettings([](TSettings& s) {
    s.cbEnableLog = false;
    s.edPort = "70000";
  });
  EXPECT_FALSE(core.Start());
  EXPECT_TRUE(core.Log().Lines().empty());
  EXPECT_EQ(core.LastFailure(),
            "Exception ESocketError in Activate. Error is:\"Port 70000 is out of range\".");
  core.UpdateSettings([](TSettings& s) {
    s.cbEnableLog = true;
    s.edPort = "";  // no number: port 80, taken by nobody or refused; either way it is logged
  });
  core.Start();
  EXPECT_FALSE(core.Log().Lines().empty());
  core.Stop();
}

// The port text stands with TLS on: 443 is only what the window proposes when TLS is switched on.
TEST_F(Core, KeepsThePortTextWhenTheSettingsSwitchTlsOn) {
  std::system(("printf '[Main]\\nedPort_Text=9000\\ncbSSL_Checked=True\\n' > " + dir_ + "/tessera.ini").c_str());
  TServerCore core(dir_, dir_ + "/tessera.ini");
  core.LoadSettings();
  EXPECT_EQ(core.Settings().edPort, "9000");
}

}  // namespace
}  // namespace tessera
