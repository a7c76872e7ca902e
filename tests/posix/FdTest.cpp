// Tests of the descriptor owner.
#include "posix/Fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace tessera {
namespace {

// Asks the kernel rather than the owner: F_GETFD fails for a number that is not open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Fd, ClosesOnceWhereverItEnds) {
  TFd readEnd, writeEnd;
  ASSERT_TRUE(OpenPipe(readEnd, writeEnd));
  const int r = readEnd.Get(), w = writeEnd.Get();
  EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
  {
    TFd moved(std::move(writeEnd));
    EXPECT_FALSE(writeEnd.Valid());
    EXPECT_EQ(moved.Get(), w);
  }
  EXPECT_FALSE(IsOpen(w));
  // Release gives up ownership without closing, so the number stays open until the owner takes it
  // back through Reset and Close ends it.
  const int given = readEnd.Release();
  EXPECT_FALSE(readEnd.Valid());
  EXPECT_TRUE(IsOpen(given));
  readEnd.Reset(given);
  readEnd.Reset(given);  // the same descriptor again is no close
  EXPECT_TRUE(IsOpen(given));
  readEnd.Close();
  EXPECT_FALSE(IsOpen(given));
}

}  // namespace
}  // namespace tessera
