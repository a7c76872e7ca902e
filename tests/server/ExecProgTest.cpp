// Tests of the child process runner with real programs.
#include "server/ExecProg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tessera {
namespace {

using Lines = std::vector<std::string>;

// The list starts with a marker line, so a test can tell a run that replaced the output, even with
// nothing, from one that never touched it.
Lines Collect(const Lines& argv, const TParamList* env = nullptr, TRunOptions options = {}) {
  Lines out{"left over"};
  RunProgram(argv, out, env, options);
  return out;
}

TEST(RunProgram, CollectsLinesWrittenInPartsAndAtTheEnd) {
  EXPECT_EQ(Collect({"/bin/sh", "-c", "echo one; echo two; printf three"}),
            (Lines{"one", "two", "three"}));
  // The pause makes the two halves arrive apart, so an unfinished line has to be carried over
  // until its line break comes.
  EXPECT_EQ(Collect({"/bin/sh", "-c", "printf abc; sleep 0.2; printf 'def\\n'"}), (Lines{"abcdef"}));
  // Here the pause falls between CR and LF, which must still count as one line end and leave no
  // stray CR or empty line.
  EXPECT_EQ(Collect({"/bin/sh", "-c", "printf 'a\\r'; sleep 0.2; printf '\\nb\\r\\n'"}),
            (Lines{"a", "b"}));
  // A failing exit code is still a run: the marker is gone and the list is empty.
  EXPECT_EQ(Collect({"/bin/sh", "-c", "exit 3"}), Lines{});
  // Standard error is not collected.
  EXPECT_EQ(Collect({"/bin/sh", "-c", "echo out; echo err >&2"}), (Lines{"out"}));
}

TEST(RunProgram, GivesTheChildExactlyTheListedEnvironment) {
  TParamList env{"A=1", "B=two words"};
  EXPECT_EQ(Collect({"/usr/bin/env"}, &env), (Lines{"A=1", "B=two words"}));
  // Without a list the child gets an empty environment; it does not inherit that of the test.
  EXPECT_EQ(Collect({"/usr/bin/env"}), Lines{});
  // Duplicate names are passed on as they stand, in order, with no merging.
  TParamList twice{"X=1", "X=2"};
  EXPECT_EQ(Collect({"/usr/bin/env"}, &twice), (Lines{"X=1", "X=2"}));
}

TEST(RunProgram, LeavesTheOutputAloneWhenNothingStarts) {
  EXPECT_EQ(Collect({"/nonexistent/program"}), Lines{"left over"});
  EXPECT_EQ(Collect({"/etc/hostname"}), Lines{"left over"});  // not runnable
  Lines out{"kept"};
  RunProgram(std::string("/nonexistent/x.exe"), out, nullptr);
  EXPECT_EQ(out, Lines{"kept"});
}

TEST(RunProgram, KillsAProgramThatOutlivesItsLimit) {
  std::vector<std::string> logged;
  TRunOptions options;
  options.TimeLimit = std::chrono::milliseconds(300);
  options.Log = [&](const std::string& line) { logged.push_back(line); };
  auto start = std::chrono::steady_clock::now();
  // Both sleeps would last 30 seconds, so returning within 5 shows that the limit ended the run.
  // The line written before the kill is kept, unlike after an output limit.
  Lines out = Collect({"/bin/sh", "-c", "echo started; sleep 30 & sleep 30"}, nullptr, options);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, Lines{"started"});
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("/bin/sh"), std::string::npos);
  // Reaped: no child of ours is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// Output past the limit stops the program (killed with its children and reaped) and drops what
// it wrote; output up to the limit is the program's as before.
TEST(RunProgram, StopsAProgramThatWritesPastTheOutputLimit) {
  // printf repeats its format for each of the ten arguments, and %.0s prints none of them. That
  // gives ten lines of 11 bytes, line break included: 110 bytes pass a limit of 110 and exceed one
  // of 109.
  struct Case {
    const char* script;
    std::size_t limit;
    TRunEnd end;
    Lines out;
  } cases[] = {
      {"printf '0123456789\\n%.0s' 1 2 3 4 5 6 7 8 9 10", 110, TRunEnd::Ended, Lines(10, "0123456789")},
      {"printf '0123456789\\n%.0s' 1 2 3 4 5 6 7 8 9 10", 109, TRunEnd::OutputLimit, Lines{}},
      {"echo started; sleep 30 & exec yes", 100000, TRunEnd::OutputLimit, Lines{}},
      {"echo small", 0, TRunEnd::Ended, Lines{"small"}},  // 0: no limit
  };
  for (const Case& c : cases) {
    std::vector<std::string> logged;
    TRunOptions options;
    options.OutputLimit = c.limit;
    options.Log = [&](const std::string& line) { logged.push_back(line); };
    Lines out{"left over"};
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", c.script}, out, nullptr, options), c.end) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
    if (c.end == TRunEnd::OutputLimit) {
      ASSERT_EQ(logged.size(), 1u) << c.script;
      EXPECT_EQ(logged[0], "Gateway program /bin/sh stopped after more than " + std::to_string(c.limit) +
                               " bytes of output: Limit_OutputBytes");
    } else {
      EXPECT_TRUE(logged.empty()) << c.script;
    }
    // With WNOHANG, waitpid gives 0 for a child still running and a process id for a zombie; -1
    // means there is no child at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.script;  // nothing left behind
  }
}

TEST(RunProgram, EndsAProgramWhenTheCancelDescriptorBecomesReadable) {
  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  TRunOptions options;
  options.CancelFd = cancel[0];
  // RunProgram blocks this thread until the program ends, so the byte that makes the descriptor
  // readable has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(cancel[1], "x", 1);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Collect({"/bin/sh", "-c", "echo started; exec sleep 30"}, nullptr, options),
            Lines{"started"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The join comes before the closes, so that the write cannot hit a closed descriptor.
  stopper.join();
  ::close(cancel[0]);
  ::close(cancel[1]);
}

TEST(RunProgram, SeesTheEndAtOnceEvenWhenAGrandchildKeepsThePipe) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the pipe and holds it open for 3 seconds. Waiting for end of
  // file would therefore break the 2 second bound; the exit of the shell itself has to end the
  // run.
  Lines out = Collect({"/bin/sh", "-c", "sleep 3 & echo done"});
  EXPECT_EQ(out, Lines{"done"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tessera
