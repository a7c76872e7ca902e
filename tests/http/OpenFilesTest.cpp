// A loop's kept files: the same open file while the name leads to it unchanged, a fresh one
// after any change, none for what is no regular file, at most Capacity of them, and none left
// after a sweep once they idled.
#include "http/OpenFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Harness.h"

namespace tessera {
namespace {

using TClock = TOpenFiles::TClock;

TEST(OpenFiles, KeepsAFileWhileItIsUnchanged) {
  e2e::TTempDir dir;
  const std::string path = dir.Write("a.txt", "one");
  TOpenFiles files;
  const auto t0 = TClock::now();
  struct stat st {};
  auto first = files.Open(path, st, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(files.Open(path, st, t0).get(), first.get());
  // A rename over it is another file.
  dir.Write("b.txt", "second");
  std::filesystem::rename(dir.Path() + "/b.txt", path);
  auto second = files.Open(path, st, t0);
  ASSERT_TRUE(second);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(st.st_size, 6);
  // A chmod changes its status: opened anew, so the open sees the permission as it is now.
  ::chmod(path.c_str(), 0600);
  auto third = files.Open(path, st, t0);
  EXPECT_NE(third.get(), second.get());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Gone: nothing, and nothing kept for it.
  std::filesystem::remove(path);
  EXPECT_FALSE(files.Open(path, st, t0));
  EXPECT_EQ(files.Size(), 0u);
}

TEST(OpenFiles, OpensOnlyRegularFiles) {
  e2e::TTempDir dir;
  ASSERT_EQ(::mkfifo((dir.Path() + "/pipe").c_str(), 0644), 0);
  std::filesystem::create_directory(dir.Path() + "/folder");
  TOpenFiles files;
  struct stat st {};
  for (const char* name : {"/pipe", "/folder", "/missing"}) EXPECT_FALSE(files.Open(dir.Path() + name, st, TClock::now())) << name;
  EXPECT_EQ(files.Size(), 0u);
}

TEST(OpenFiles, KeepsTheLatestFewAndClosesIdleOnes) {
  e2e::TTempDir dir;
  TOpenFiles files;
  struct stat st {};
  const auto t0 = TClock::now();
  for (std::size_t i = 0; i <= TOpenFiles::Capacity; ++i) {
    const std::string path = dir.Write("f" + std::to_string(i), "x");
    ASSERT_TRUE(files.Open(path, st, t0 + std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(files.Size(), TOpenFiles::Capacity);
  // The last ones were asked for later: a sweep just past the first ones' idle time keeps them.
  EXPECT_TRUE(files.Sweep(t0 + TOpenFiles::IdleTime + std::chrono::milliseconds(5)));
  EXPECT_EQ(files.Size(), TOpenFiles::Capacity - 5);
  EXPECT_FALSE(files.Sweep(t0 + TOpenFiles::IdleTime + std::chrono::seconds(1)));
  EXPECT_EQ(files.Size(), 0u);
}

}  // namespace
}  // namespace tessera
