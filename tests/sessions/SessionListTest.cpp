// The core's list of open sessions, which the window shows, across a start and a stop.
#include <gtest/gtest.h>

#include <filesystem>

#include "Harness.h"
#include "server/ServerCore.h"

namespace tessera {
namespace {

TEST(CoreSessions, TheListFollowsSessionsAndIsEmptyAfterAStop) {
  e2e::TTempDir tmp;
  const std::string& dir = tmp.Path();
  std::filesystem::create_directories(dir + "/root/web");
  {
    TServerCore core(dir + "/", dir + "/tessera.ini");
    core.SetRootFolder(dir + "/root");
    core.UpdateSettings([](TSettings& s) {
      s.cbManageSessions = true;
      s.edPort = "0";
    });
    ASSERT_TRUE(core.Start());
    e2e::Get(core.ListeningPort(), "/");
    e2e::Get(core.ListeningPort(), "/");
    std::vector<std::string> ids = core.SessionList();
    ASSERT_EQ(ids.size(), 2u);
    // The operator ends one from the window.
    EXPECT_TRUE(core.EndSession(ids[0]));
    EXPECT_EQ(core.SessionList(), std::vector<std::string>{ids[1]});
    core.Stop();
    EXPECT_TRUE(core.SessionList().empty());
    bool ended = false;
    for (const auto& line : core.Log().Lines()) ended = ended || line.starts_with("Ending session " + ids[1]);
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace tessera
