// Tests of the program's window mode through the real program: no display, and one running copy
// whose window a second copy brings forward.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/MainWindow.h"
#include "app/WindowRules.h"
#include "server/MutexUnit.h"

extern char** environ;

namespace tessera {
namespace {

// One run of the program, ended (and reaped) when it goes out of scope.
class TProgram {
 public:
  TProgram(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const std::string& errFile) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  // The exit status once it has ended by itself within `wait`; -1 while it still runs.
  int Wait(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  int Stop() {
    if (pid_ <= 0) return -1;  // ended already (never signal a pid of -1: that is everyone)
    ::kill(pid_, SIGTERM);
    return Wait(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
};

class WindowProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-program-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::mkdir((dir_ + "/prog").c_str(), 0755);
    ::mkdir((dir_ + "/run").c_str(), 0700);
    exe_ = dir_ + "/prog/tessera-window";
    std::filesystem::copy_file(TESSERA_BINARY_DIR "/tessera-window", exe_);
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The test's environment without any display, plus `extra`.
  std::vector<std::string> Env(std::vector<std::string> extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0)
        env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::string Read(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  std::string dir_, exe_;
};

TEST_F(WindowProgram, WithoutADisplayItSaysSoAndEnds) {
  TProgram run(exe_, {}, Env({}), dir_ + "/err");
  int status = run.Wait(std::chrono::seconds(10));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(Read(dir_ + "/err").find("no display"), std::string::npos) << Read(dir_ + "/err");
}

TEST_F(WindowProgram, ASecondCopyBringsTheFirstCopysWindowForwardAndEnds) {
  std::vector<std::string> offscreen = Env({"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=qt.qpa.*=false"});
  TProgram first(exe_, {}, offscreen, dir_ + "/err1");
  // It answers knocks once its window is up.
  ASSERT_TRUE(QTest::qWaitFor([] { return KnockRunningCopy(WindowClassName); }, 10000)) << Read(dir_ + "/err1");
  {
    TProgram second(exe_, {"start"}, offscreen, dir_ + "/err2");
    EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0);
  }
  {
    TProgram multi(exe_, {"--ini", dir_ + "/multi.ini", "--port", "0", "start", "-MULTI"}, offscreen, dir_ + "/err3");
    EXPECT_EQ(multi.Wait(std::chrono::milliseconds(1500)), -1) << "-multi last runs a second copy";
    EXPECT_EQ(multi.Stop(), 0);
    EXPECT_NE(Read(dir_ + "/multi.ini").find("cbActive_Checked=False"), std::string::npos);
    EXPECT_EQ(Read(dir_ + "/multi.ini").find("edPort_Text=0"), std::string::npos) << "--port is not written back";
  }
  EXPECT_EQ(first.Wait(std::chrono::milliseconds(10)), -1);
  EXPECT_EQ(first.Stop(), 0) << "a stop signal ends the window mode";
  EXPECT_NE(Read(dir_ + "/prog/tessera-window.ini").find("[Main]"), std::string::npos);
}

// SIGHUP is the operator's "reload" in the window mode too: the program goes on, and a stop
// signal still ends it cleanly.
TEST_F(WindowProgram, SighupReloadsWithoutEndingIt) {
  std::vector<std::string> offscreen = Env({"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=qt.qpa.*=false"});
  std::ofstream(dir_ + "/hup.ini") << "[Main]\nAccessLog_File=" << dir_ << "/access.log\n";
  TProgram run(exe_, {"--ini", dir_ + "/hup.ini", "--port", "0", "start", "-multi"}, offscreen, dir_ + "/err");
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::ifstream(dir_ + "/access.log").good(); }, 10000))
      << "the server starts and opens its access log\n" << Read(dir_ + "/err");
  std::filesystem::rename(dir_ + "/access.log", dir_ + "/access.log.1");
  run.Signal(SIGHUP);
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::ifstream(dir_ + "/access.log").good(); }, 10000))
      << "the access log is opened anew";
  EXPECT_EQ(run.Wait(std::chrono::milliseconds(300)), -1);
  EXPECT_EQ(run.Stop(), 0);
}

TEST_F(WindowProgram, TheKnockShowsAWindowHiddenInTheTray) {
  // This process is the first copy: it holds the lock and answers at the beacon the way the
  // program does; the second copy is the real program.
  auto lock = CreateSingleInstanceMutex("mutex_Load_Tessera");
  ASSERT_NE(lock, nullptr);
  TWindowOptions options;
  options.ProgramFolder = dir_ + "/";
  options.SettingsFile = dir_ + "/tessera.ini";
  TfmTesseraMain window(options);
  window.show();
  window.findChild<QCheckBox*>("CB_MinimizeToTray")->setChecked(true);
  window.setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 2000));
  TInstanceBeacon beacon(WindowClassName, [&window] { window.RequestRaise(); });

  TProgram second(exe_, {}, Env({"QT_QPA_PLATFORM=offscreen"}), dir_ + "/err");
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 2000));
  EXPECT_FALSE(window.isMinimized());
  EXPECT_FALSE(window.TrayIcon().isVisible());
}

}  // namespace
}  // namespace tessera
