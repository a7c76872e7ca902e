// The number of listening event loops follows their load: at once upward, after a calm spell
// downward, never below the floor nor above the loops there are.
#include "http/ListenPlan.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessera {
namespace {

TEST(ListenPlan, FollowsTheLoad) {
  struct Case {
    const char* what;
    std::size_t loops;
    std::vector<double> busy;  // each check's load, in loops' whole time
    std::size_t listening;     // after the last check
  } cases[] = {
      {"idle: the floor", 8, {0, 0, 0}, 2},
      {"one loop in all", 1, {0, 3.0}, 1},
      {"fewer loops than the floor", 1, {}, 1},
      {"just under the share per loop", 8, {1.39}, 2},
      {"over it: as many as the load needs", 8, {1.5}, 3},
      {"a storm: all of them", 8, {40.0}, 8},
      {"a short lull keeps them", 8, std::vector<double>{4.0, 0.1, 0.1, 0.1}, 6},
      {"a calm spell ends with the most it needed", 8,
       [] {
         std::vector<double> b{4.0};
         for (int i = 0; i < TListenPlan::CalmChecks; ++i) b.push_back(i == 3 ? 2.0 : 0.5);
         return b;
       }(),
       3},
      {"a check that needs them all breaks the calm", 8,
       [] {
         std::vector<double> b{4.0};
         for (int i = 0; i < TListenPlan::CalmChecks - 1; ++i) b.push_back(0.5);
         b.push_back(4.0);
         b.push_back(0.5);
         return b;
       }(),
       6},
      {"a nonsense reading counts as none", 8, {-5.0}, 2},
  };
  for (const auto& c : cases) {
    TListenPlan plan(c.loops);
    for (double b : c.busy) plan.Update(b);
    EXPECT_EQ(plan.Listening(), c.listening) << c.what;
  }
}

// Connections waiting to be accepted at two checks in a row while the listening loops look idle
// (their threads off the cores) double the listening loops, up to all; a queue at one check
// only, or no longer than one connection per listening loop, changes nothing, and once the queue
// is gone the calm spell brings them back.
TEST(ListenPlan, WaitingConnectionsBringMoreLoops) {
  struct Check {
    double busy;
    std::size_t queued;
  };
  struct Case {
    const char* what;
    std::size_t loops;
    std::vector<Check> checks;
    std::size_t listening;
  } cases[] = {
      {"one waiting per loop: as before", 8, {{0.1, 2}, {0.1, 2}}, 2},
      {"a queue at one check: a burst's moment", 8, {{0.1, 30}, {0.1, 0}, {0.1, 30}}, 2},
      {"more waiting at two checks: twice the loops", 8, {{0.1, 3}, {0.1, 3}}, 4},
      {"still waiting: twice again, up to all", 6, {{0.1, 50}, {0.1, 50}, {0.1, 50}, {0.1, 50}}, 6},
      {"the load's own need counts too", 16, {{6.0, 3}, {6.0, 3}}, 9},
      {"after the queue a calm spell ends it", 8,
       [] {
         std::vector<Check> b{{0.1, 9}, {0.1, 9}};
         for (int i = 0; i < TListenPlan::CalmChecks; ++i) b.push_back({0.1, 0});
         return b;
       }(),
       2},
  };
  for (const auto& c : cases) {
    TListenPlan plan(c.loops);
    for (const Check& check : c.checks) plan.Update(check.busy, check.queued);
    EXPECT_EQ(plan.Listening(), c.listening) << c.what;
  }
}

}  // namespace
}  // namespace tessera
