// Tests of the window's rules and of the queue that carries other threads' changes to it.
#include "app/WindowRules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/WindowQueue.h"

namespace tessera {
namespace {

// The first three tests feed tables of plain inputs to the window's rule functions and compare
// what comes back, so no window is built. The last test runs TWindowQueue with several pushing
// threads against one draining thread, then checks on a single thread when a push calls the wake
// function.
TEST(PortField, LetsDigitsThroughAndKeepsOnlyDigits) {
  for (char c = 0x20; c < 0x7f; ++c) EXPECT_EQ(edPortKeyPress(c), c >= '0' && c <= '9') << c;
  // Backspace lies below 0x20, so the loop above does not reach it.
  EXPECT_TRUE(edPortKeyPress('\b'));
  struct {
    const char* text;
    const char* kept;
  } changes[] = {{"8079", "8079"}, {"80a7b9", "8079"}, {"x", ""}, {" 1 2\t3 ", "123"}, {"", ""}};
  // This works on the whole text, whatever way it got into the field: "80a7b9" loses a and b and
  // becomes "8079".
  for (const auto& c : changes) EXPECT_EQ(edPortChange(c.text), c.kept) << c.text;
  struct {
    const char* text;
    const char* left;
  } exits[] = {{"", "8079"}, {"   ", "8079"}, {"80", "80"}, {"0", "0"}};
  // Blank text falls back to 8079, but "0" is a real value and stays.
  for (const auto& c : exits) EXPECT_EQ(edPortExit(c.text), c.left) << "[" << c.text << "]";
  EXPECT_EQ(cbSSLClick(true), "443");
  EXPECT_EQ(cbSSLClick(false), "8079");
}

TEST(EnableRules, FollowTheServersStateAndTheHistorySelection) {
  struct {
    bool active, selected;
    TEnableRules want;
  } cases[] = {
      {false, false, {true, false, true, true, false}},
      {false, true, {true, false, true, true, true}},
      {true, false, {false, true, false, false, false}},
      {true, true, {false, true, false, false, false}},
  };
  // The selection counts only while the server is inactive; both active rows expect the same
  // result.
  for (const auto& c : cases) {
    TEnableRules r = EnableRules(c.active, c.selected);
    EXPECT_EQ(r.Start, c.want.Start);
    EXPECT_EQ(r.Stop, c.want.Stop);
    EXPECT_EQ(r.ServerFields, c.want.ServerFields);
    EXPECT_EQ(r.RootDir, c.want.RootDir);
    EXPECT_EQ(r.SelectDir, c.want.SelectDir) << c.active << c.selected;
  }
  EXPECT_EQ(CaptionText(true), "Web server Tessera : active");
  EXPECT_EQ(CaptionText(false), "Web server Tessera : inactive");
  EXPECT_EQ(ConnectionsText(12), "Connections:12");
}

TEST(LineFields, SplitLikeAListOfLines) {
  using L = std::vector<std::string>;
  struct {
    const char* text;
    L lines;
  } cases[] = {{"", {}}, {"a", {"a"}}, {"a\n", {"a"}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\nb", {"a", "b"}}, {"\n", {""}}};
  // A line break ends a line rather than separating two, so "a\n" is one line, "\n" is one empty
  // line and "" is none.
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
  EXPECT_EQ(JoinLines({"index.html", "index.php"}), "index.html\nindex.php");
  EXPECT_EQ(SplitLines(JoinLines({"x", "", "y"})), (L{"x", "", "y"}));
}

TEST(WindowQueue, KeepsTheOrderOfEachThreadAndWakesOncePerBatch) {
  // Atomic because pushes from four threads can lead to wakes.
  std::atomic<int> wakes{0};
  TWindowQueue queue([&] { ++wakes; });
  constexpr int Threads = 4, PerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < PerThread; ++i) {
        // The kind follows from the index, so the check below can tell if an entry's kind and text
        // were mixed up.
        auto kind = i % 3 == 0 ? TWindowQueue::TKind::AddSession : TWindowQueue::TKind::LogLine;
        queue.Push(kind, std::to_string(t) + ":" + std::to_string(i));
      }
    });
  std::vector<TWindowQueue::TEntry> all;
  while (all.size() < Threads * PerThread) {
    for (auto& e : queue.Drain()) all.push_back(std::move(e));
    std::this_thread::yield();
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(queue.Drain().empty());
  std::vector<int> next(Threads, 0);
  for (const auto& e : all) {
    int t = std::stoi(e.Text.substr(0, e.Text.find(':')));
    int i = std::stoi(e.Text.substr(e.Text.find(':') + 1));
    // Order is promised within a thread only; entries of different threads may interleave freely.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    EXPECT_EQ(e.Kind == TWindowQueue::TKind::AddSession, i % 3 == 0);
    ++next[t];
  }
  EXPECT_GE(wakes.load(), 1);
  // The count depends on how pushes and drains interleave, so only its bounds are fixed.
  EXPECT_LE(wakes.load(), Threads * PerThread);

  // Nothing pushed while entries wait asks again; the first after a drain does.
  wakes = 0;
  queue.Push(TWindowQueue::TKind::LogLine, "a");
  queue.Push(TWindowQueue::TKind::ClearSessions);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(queue.Drain(), (std::vector<TWindowQueue::TEntry>{{TWindowQueue::TKind::LogLine, "a"},
                                                              {TWindowQueue::TKind::ClearSessions, ""}}));
  // The drain above emptied the queue, so this push wakes again.
  queue.Push(TWindowQueue::TKind::Connections);
  EXPECT_EQ(wakes.load(), 2);
}

}  // namespace
}  // namespace tessera
