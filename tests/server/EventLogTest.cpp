// Tests of the event log's switch and line cap.
#include "server/EventLog.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(EventLog, KeepsNothingUntilSwitchedOnAndAtMost8000Lines) {
  TEventLog log;
  std::vector<std::string> seen;
  log.SetSink([&](const std::string& line) { seen.push_back(line); });
  log.AddLogLine("before the first start");
  EXPECT_TRUE(log.Lines().empty());
  log.SetEnabled(true);
  for (int i = 1; i <= 8001; ++i) log.AddLogLineF("line %d", i);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 8000u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 8001");
  EXPECT_EQ(seen.size(), 8001u);
  log.SetEnabled(false);
  log.AddLogLine("off");
  EXPECT_EQ(log.Lines().back(), "line 8001");
  log.SetEnabled(true);
  log.AddLogLineF("%s", std::string(2000, 'x').c_str());  // longer than the small buffer
  EXPECT_EQ(log.Lines().back().size(), 2000u);
}

}  // namespace
}  // namespace tessera
