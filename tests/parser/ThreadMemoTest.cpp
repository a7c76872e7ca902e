// Tests of the per-thread memo.
#include "parser/ThreadMemo.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

namespace tessera {
namespace {

TEST(ThreadMemo, MakesAgainOnlyWhenTheKeyChangesAndKeepsNothingAfterAFailure) {
  TThreadMemo<std::tuple<std::string, std::string>, std::string> memo;
  int made = 0;
  auto get = [&](std::string_view a, std::string_view b) {
    // The lookup key is a tuple of views, while the memo's own key type holds strings. `made`
    // counts only the runs of this maker, so a hit leaves it unchanged.
    return memo.Get(std::tuple<std::string_view, std::string_view>(a, b), [&] {
      ++made;
      return std::string(a) + "|" + std::string(b);
    });
  };
  EXPECT_EQ(get("a", "b"), "a|b");
  EXPECT_EQ(get("a", "b"), "a|b");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(get("a", "c"), "a|c");
  EXPECT_EQ(made, 2);
  EXPECT_THROW(memo.Get(std::tuple<std::string_view, std::string_view>("x", "y"),
                        []() -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  // The failed call also dropped the earlier "a|c", so the same key runs the maker again and
  // `made` goes from 2 to 3.
  EXPECT_EQ(get("a", "c"), "a|c") << "the failed key left nothing behind";
  EXPECT_EQ(made, 3);
}

TEST(ThreadMemo, EachThreadKeepsItsOwn) {
  auto value = [](int key) {
    // One memo per thread, kept between calls of the lambda on that thread.
    thread_local TThreadMemo<int, int> memo;
    return memo.Get(key, [key] { return key * 10; });
  };
  EXPECT_EQ(value(1), 10);
  int other = 0;
  // The join comes before `other` is read, so the thread's write is finished and visible.
  std::thread([&] { other = value(2); }).join();
  EXPECT_EQ(other, 20);
  EXPECT_EQ(value(1), 10);
}

}  // namespace
}  // namespace tessera
