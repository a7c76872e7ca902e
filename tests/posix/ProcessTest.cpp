// Tests of spawning, owning and reaping children, and of the two ways a process copies itself.
#include "posix/Process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessera {
namespace {

// Everything a child writes to its standard output, until the last holder closes it.
std::string ReadAll(TFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs a shell script with its output on a pipe: the child and the server's end of the pipe.
// "$OPEN" in the script prints the shell's open descriptors below 10, looked at one by one (a
// listing of the folder would catch the descriptors of the listing itself, or of a pipeline).
TChild RunShell(std::string script, TFd& output, TSpawnDescription what = {}) {
  const std::string open = "for n in 0 1 2 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done";
  for (std::size_t at = script.find("$OPEN"); at != std::string::npos; at = script.find("$OPEN"))
    script.replace(at, 5, open);
  TFd write;
  EXPECT_TRUE(OpenPipe(output, write));
  what.Program = "/bin/sh";
  what.Args = {"/bin/sh", "-c", script};
  what.Keep.push_back({write.Get(), STDOUT_FILENO});
  return Spawn(what);
}

TEST(Spawn, GivesTheProgramOnlyWhatItsDescriptionNames) {
  TFd output;
  TSpawnDescription what;
  what.Env = {"A=1", "B=two words"};
  what.Folder = "/tmp";
  TChild child = RunShell(
      "env | grep -v '^PWD=' | sort; pwd; "
      "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo own-group; "
      "$OPEN; echo; read x </dev/stdin || echo no-input",
      output, what);
  ASSERT_TRUE(child.Started());
  std::string text = ReadAll(output);
  child.Reap();
  EXPECT_EQ(text, "A=1\nB=two words\n/tmp\nown-group\n0 1 2 \nno-input\n");
}

TEST(Spawn, KeepsTheNamedDescriptorsUnderTheirNumbers) {
  TFd output, extraRead, extraWrite;
  ASSERT_TRUE(OpenPipe(extraRead, extraWrite));
  TSpawnDescription what;
  what.Keep = {{extraWrite.Get(), 5}, {STDERR_FILENO, STDERR_FILENO}};
  TChild child = RunShell("echo five >&5; $OPEN", output, what);
  ASSERT_TRUE(child.Started());
  extraWrite.Close();
  EXPECT_EQ(ReadAll(output), "0 1 2 5 ");
  EXPECT_EQ(ReadAll(extraRead), "five\n");
  child.Reap();
}

TEST(Spawn, AMissingProgramIsNotStartedAndSaysWhy) {
  int error = 0;
  TSpawnDescription what;
  what.Program = "/no/such/program";
  EXPECT_FALSE(Spawn(what, &error).Started());
  EXPECT_EQ(error, ENOENT);
}

TEST(Child, KillEndsTheGroupAndADroppedChildIsReaped) {
  TFd output;
  pid_t pid = -1;
  {
    // The background sleep holds the pipe open: only a group kill lets it end.
    TChild child = RunShell("sleep 100 & echo started; wait", output);
    ASSERT_TRUE(child.Started());
    pid = child.Pid();
    char c[8];
    ASSERT_GT(::read(output.Get(), c, sizeof c), 0);
    EXPECT_FALSE(child.TryReap());
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(ReadAll(output), "");
}

// What a copy made by ForkProcess reports from inside: whether the C library knows it by its
// own thread id, checked where it matters, on a lock its maker holds (a copy that took its
// maker's id would own the lock and could release it).
struct TCopyReport {
  pid_t Copy = -1;
  bool LockIsAnothers = false;
};

struct TShared {
  pthread_mutex_t Lock;
  TCopyReport Report;
};

// A maker process (forked from the test) takes the shared lock and copies itself with `as`;
// the copy reports and ends. Returns the report, the maker reaped.
TCopyReport CopyFromAMaker(TForkAs as, TShared& shared) {
  const pid_t maker = ::fork();
  if (maker == 0) {
    pthread_mutex_lock(&shared.Lock);
    const pid_t copy = ForkProcess(as);
    if (copy == 0) {
      shared.Report.LockIsAnothers = pthread_mutex_unlock(&shared.Lock) == EPERM;
      ::_exit(0);
    }
    shared.Report.Copy = copy;
    // A child copy is the maker's to reap; a sibling is not.
    int status = 0;
    const bool reapedHere = ::waitpid(copy, &status, 0) == copy;
    ::_exit(reapedHere == (as == TForkAs::Child) ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(maker, &status, 0), maker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The sibling is the test's own child, reaped here as one it spawned would be; the plain
  // copy has been reaped by its maker.
  const pid_t copy = shared.Report.Copy;
  if (as == TForkAs::Sibling) EXPECT_EQ(::waitpid(copy, &status, 0), copy);
  else EXPECT_EQ(::waitpid(copy, &status, WNOHANG), -1);
  return shared.Report;
}

TEST(ForkProcess, TheSiblingFastPathAndThePlainForkGiveTheCopyItsOwnIdentity) {
  for (TForkAs as : {TForkAs::Child, TForkAs::Sibling}) {
    void* room = ::mmap(nullptr, sizeof(TShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    auto* shared = new (room) TShared{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&shared->Lock, &attr);
    pthread_mutexattr_destroy(&attr);

    const TCopyReport report = CopyFromAMaker(as, *shared);
    const char* name = as == TForkAs::Child ? "child" : "sibling";
    ASSERT_GT(report.Copy, 0) << name;
    EXPECT_TRUE(report.LockIsAnothers) << name;
    pthread_mutex_destroy(&shared->Lock);
    ::munmap(room, sizeof(TShared));
  }
}

}  // namespace
}  // namespace tessera
