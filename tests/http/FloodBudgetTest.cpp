#include "http/FloodBudget.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

using namespace std::chrono_literals;

TEST(FloodBudget, ABurstThenTheRateThenRefundsUpToTheBurst) {
  const auto t0 = TFloodBudget::TClock::now();
  TFloodBudget budget(3, 10, t0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Spend(t0)) << i;
  EXPECT_FALSE(budget.Spend(t0)) << "the burst is spent";
  EXPECT_FALSE(budget.Spend(t0 + 50ms)) << "half an event regained";
  EXPECT_TRUE(budget.Spend(t0 + 100ms)) << "one regained at 10 a second";
  EXPECT_FALSE(budget.Spend(t0 + 100ms));
  // Regained and refunded events never pass the burst.
  EXPECT_TRUE(budget.Spend(t0 + 10s));
  budget.Refund(100);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.Spend(t0 + 10s)) << i;
  EXPECT_FALSE(budget.Spend(t0 + 10s));
  // A clock that goes back gives nothing.
  EXPECT_FALSE(budget.Spend(t0));
}

}  // namespace
}  // namespace tessera
