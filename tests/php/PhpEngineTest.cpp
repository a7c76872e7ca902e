// The embedded engine's worker pool over the real engine module, and the PHP runner over the
// pool and over the real php-cgi through the child runner.
#include "phpengine/PhpEnginePool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pages/PhpParsing.h"
#include "server/ExecProg.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using TStatus = TPhpEnginePool::TStatus;

const std::string LibPhp = TESSERA_BINARY_DIR "/lib-php";

// A scratch folder of PHP pages, removed with the object.
struct TPages {
  fs::path Path;
  TPages() {
    std::string tmpl = (fs::temp_directory_path() / "tessera-php-XXXXXX").string();
    Path = ::mkdtemp(tmpl.data());
  }
  ~TPages() { fs::remove_all(Path); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path / name, std::ios::binary) << text;
    return (Path / name).string();
  }
};

TPhpPoolOptions Options(int workers, std::chrono::milliseconds limit) {
  TPhpPoolOptions o;
  o.ModulePath = LibPhp + "/" + PhpEngineModuleName;
  o.WorkerPath = LibPhp + "/" + PhpWorkerProgramName;
  o.Workers = workers;
  o.TimeLimit = limit;
  return o;
}

class EnginePool : public ::testing::Test {
 protected:
  void SetUp() override {
    TPhpPoolOptions o = Options(2, std::chrono::seconds(2));
    o.Log = [this](const std::string& line) {
      std::lock_guard guard(logLock_);
      log_.push_back(line);
    };
    pool_ = std::make_unique<TPhpEnginePool>(o);
    std::string error;
    ASSERT_TRUE(pool_->Start(error)) << error;
  }
  TStatus Run(const std::string& file, const TParamList& vars, std::string& out) {
    return pool_->Run(file, vars, out);
  }
  TPages pages_;
  std::unique_ptr<TPhpEnginePool> pool_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

TEST_F(EnginePool, RunsScriptsWithTheirVariablesAndReportsFailures) {
  const std::string echo = pages_.Write(
      "echo.php", "<?php foreach ($_GET as $k => $v) echo \"$k=$v|\"; echo $_REQUEST['b'];");
  struct Case {
    std::string file;
    TParamList vars;
    TStatus status;
    std::string output;
  } cases[] = {
      // Values as they are given; a later entry of the same name wins; entries with no name
      // are left out.
      {echo, {"a=1", "b=x y %22q%22 = z", "a=2", "=skip", "noeq"}, TStatus::Ok,
       "a=2|b=x y %22q%22 = z|x y %22q%22 = z"},
      {echo, {}, TStatus::Ok, ""},
      // A fatal error discards what was printed before it; so does a parse error or an
      // uncaught exception: the output is then the error's message. exit() is no failure.
      {pages_.Write("fatal.php", "<?php echo 'before'; no_such_function();"), {},
       TStatus::Fatal, "PHP Fatal error:  Uncaught Error: Call to undefined function no_such_function() in " +
                           (pages_.Path / "fatal.php").string() + ":1"},
      {pages_.Write("parse.php", "<?php echo 'x' 'y';"), {}, TStatus::Fatal,
       "PHP Parse error:  syntax error, unexpected single-quoted string \"y\", expecting \",\" or \";\" in " +
           (pages_.Path / "parse.php").string() + " on line 1"},
      {pages_.Write("throw.php", "<?php echo 'a'; throw new Exception('e');"), {},
       TStatus::Fatal, "PHP Fatal error:  Uncaught Exception: e in " + (pages_.Path / "throw.php").string() + ":1"},
      {pages_.Write("exit.php", "<?php echo 'done'; exit(3); echo 'never';"), {}, TStatus::Ok,
       "done"},
      // Runs do not leak into each other: the fatal run's state is gone.
      {pages_.Write("state.php", "<?php echo isset($GLOBALS['x']) ? 'set' : 'clean'; $x = 1;"),
       {}, TStatus::Ok, "clean"},
      {(pages_.Path / "missing.php").string(), {}, TStatus::NoFile, ""},
      {pages_.Path.string(), {}, TStatus::NoFile, ""},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      std::string out = "junk";
      EXPECT_EQ(Run(c.file, c.vars, out), c.status) << c.file;
      // A fatal error's message goes on with its stack trace.
      EXPECT_EQ(c.status == TStatus::Fatal ? out.substr(0, c.output.size()) : out, c.output) << c.file;
    }
}

// Waits until `pid` has exited (a zombie or already reaped).
void WaitUntilEnded(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return;
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(EnginePool, ReplacesWorkersThatCrashOrHang) {
  const std::string ok = pages_.Write("ok.php", "<?php echo 'ok';");
  const std::string started = (pages_.Path / "started").string();
  const std::string wait = pages_.Write(
      "wait.php", "<?php echo 'x'; touch('" + started + "'); while (true) usleep(5000);");
  const std::string hang = pages_.Write("hang.php", "<?php echo 'x'; while (true) {}");
  std::string out;
  // A worker that dies in the middle of a run (killed here once the script runs).
  TStatus crashed = TStatus::Ok;
  std::thread t([&] {
    std::string o = "junk";
    crashed = Run(wait, {}, o);
    EXPECT_EQ(o, "");
  });
  for (int i = 0; i < 1000 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::vector<pid_t> pids = pool_->WorkerPids();
  for (pid_t pid : pids)
    if (pid > 0) ::kill(pid, SIGKILL);
  t.join();
  // SIGKILL takes effect asynchronously: on a busy machine the idle worker may still be on its
  // way out when the next run picks it, and that run would see it die under it.
  for (pid_t pid : pids) WaitUntilEnded(pid);
  EXPECT_EQ(crashed, TStatus::Failed);
  EXPECT_EQ(Run(hang, {}, out), TStatus::TimedOut);
  EXPECT_EQ(out, "");
  {
    std::lock_guard guard(logLock_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "PHP script " + hang + " stopped after 2 seconds: time limit");
  }
  // Every worker is back: a worker killed while idle is replaced too.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Run(ok, {}, out), TStatus::Ok);
    EXPECT_EQ(out, "ok");
  }
}

TEST_F(EnginePool, ASlowScriptDoesNotHoldUpOthers) {
  const std::string flag = (pages_.Path / "flag").string();
  const std::string slow = pages_.Write(
      "slow.php", "<?php while (!file_exists('" + flag + "')) usleep(5000); echo 'slow';");
  const std::string fast = pages_.Write("fast.php", "<?php echo 'fast';");
  std::atomic<bool> slowDone = false;
  std::string slowOut;
  TStatus slowStatus = TStatus::Failed;
  std::thread t([&] {
    slowStatus = Run(slow, {}, slowOut);
    slowDone = true;
  });
  // While the slow one waits for its flag, the other worker serves every other page.
  for (int i = 0; i < 5; ++i) {
    std::string out;
    EXPECT_EQ(Run(fast, {}, out), TStatus::Ok);
    EXPECT_EQ(out, "fast");
  }
  EXPECT_FALSE(slowDone);
  std::ofstream(flag) << "go";
  t.join();
  EXPECT_EQ(slowStatus, TStatus::Ok);
  EXPECT_EQ(slowOut, "slow");
}

TEST(EnginePoolCancel, RunningAndWaitingScriptsEndWhenTheStopSignalIsRaised) {
  TPages dir;
  const std::string started = (dir.Path / "started").string();
  const std::string sleeper =
      dir.Write("sleep.php", "<?php file_put_contents('" + started + "', 'x'); sleep(600);");
  const std::string ok = dir.Write("ok.php", "<?php echo 'ok';");
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(stop, 0);
  std::vector<std::string> log;
  std::mutex logLock;
  TPhpPoolOptions o = Options(1, std::chrono::seconds(600));
  o.CancelFd = stop;
  o.Log = [&](const std::string& line) {
    std::lock_guard guard(logLock);
    log.push_back(line);
  };
  TPhpEnginePool pool(o);
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  TStatus running = TStatus::Ok, waiting = TStatus::Ok;
  std::string runningOut = "unset", waitingOut = "unset";
  std::thread first([&] { running = pool.Run(sleeper, {}, runningOut); });
  for (int i = 0; i < 2000 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(started));
  // The only worker is busy: this run waits for it.
  std::thread second([&] { waiting = pool.Run(ok, {}, waitingOut); });
  const std::vector<pid_t> before = pool.WorkerPids();
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stop, &one, sizeof one), 8);
  first.join();
  second.join();
  EXPECT_EQ(running, TStatus::Cancelled);
  EXPECT_EQ(waiting, TStatus::Cancelled);
  EXPECT_EQ(runningOut, "");
  EXPECT_EQ(waitingOut, "");
  {
    std::lock_guard guard(logLock);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "PHP script " + sleeper + " cancelled: the server is stopping");
  }
  // While the signal stands no run starts; once it is lowered, a fresh worker serves.
  std::string out;
  EXPECT_EQ(pool.Run(ok, {}, out), TStatus::Cancelled);
  ASSERT_EQ(::read(stop, &one, sizeof one), 8);
  EXPECT_EQ(pool.Run(ok, {}, out), TStatus::Ok);
  EXPECT_EQ(out, "ok");
  EXPECT_NE(pool.WorkerPids(), before);
  pool.Stop();
  ::close(stop);
}

TEST(EnginePoolRecycling, AWorkerIsReplacedAfterItsShareOfRuns) {
  TPages dir;
  const std::string pid = dir.Write("pid.php", "<?php echo getmypid();");
  TPhpPoolOptions o = Options(1, std::chrono::seconds(5));
  o.RunsPerWorker = 2;
  TPhpEnginePool pool(o);
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  std::vector<std::string> pids(5);
  for (std::string& out : pids) ASSERT_EQ(pool.Run(pid, {}, out), TStatus::Ok);
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  EXPECT_EQ(pids[2], pids[3]);
  EXPECT_NE(pids[3], pids[4]);
  // The replacements started between runs; none is left counted as running a script.
  EXPECT_EQ(pool.ReplacedWorkers(), 2u);
  EXPECT_EQ(pool.BusyWorkers(), 0u);
}

TEST(EnginePoolStart, FailsWithoutAWorkingModule) {
  TPages dir;
  std::string error;
  // No module at all.
  EXPECT_EQ(StartPhpEngine(dir.Path.string(), 2, std::chrono::seconds(5), {}, error), nullptr);
  EXPECT_NE(error.find("phpengine.so not found"), std::string::npos) << error;
  // A module file that is no engine module.
  TPhpPoolOptions o = Options(1, std::chrono::seconds(5));
  o.ModulePath = dir.Write("phpengine.so", "not a library");
  TPhpEnginePool pool(o);
  EXPECT_FALSE(pool.Start(error));
  EXPECT_FALSE(error.empty());
  std::string out;
  EXPECT_EQ(pool.Run(dir.Write("a.php", "<?php echo 1;"), {}, out), TStatus::Failed);
}

// What /proc tells of a process: its name, state, parent and process group.
struct TProcess {
  std::string Name;
  char State = '?';
  pid_t Parent = -1, Group = -1;
};

TProcess ProcessOf(pid_t pid) {
  TProcess p;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return p;
  const auto open = text.find('('), close = text.rfind(')');
  p.Name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> p.State >> p.Parent >> p.Group;
  return p;
}

// True once `pid`, a child of this process, has been reaped by the code under test (the check
// reaps it otherwise, and says so).
bool Reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The workers are forked from a template whose engine has started once: each is this
// process's child (so that it is killed, reaped and counted as one spawned directly would be),
// in a process group of its own; stopping ends them and the template, leaving no process.
TEST(EnginePoolTemplate, WorkersAreTheServersChildrenAndStopEndsEveryProcess) {
  TPages dir;
  const std::string ok = dir.Write("ok.php", "<?php echo 'ok';");
  TPhpEnginePool pool(Options(3, std::chrono::seconds(5)));
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  const pid_t tmpl = pool.TemplatePid();
  ASSERT_GT(tmpl, 0);
  EXPECT_EQ(ProcessOf(tmpl).Name, "phptemplate");
  EXPECT_EQ(ProcessOf(tmpl).Group, tmpl);
  const std::vector<pid_t> workers = pool.WorkerPids();
  ASSERT_EQ(workers.size(), 3u);
  for (pid_t pid : workers) {
    const TProcess p = ProcessOf(pid);
    EXPECT_EQ(p.Name, "phpworker") << pid;
    EXPECT_EQ(p.Parent, ::getpid()) << pid;
    EXPECT_EQ(p.Group, pid) << pid;
  }
  std::string out;
  EXPECT_EQ(pool.Run(ok, {}, out), TStatus::Ok);
  EXPECT_EQ(out, "ok");
  pool.Stop();
  EXPECT_EQ(pool.TemplatePid(), -1);
  EXPECT_TRUE(Reaped(tmpl));
  for (pid_t pid : workers) EXPECT_TRUE(Reaped(pid)) << pid;
}

// A template that has ended or hangs leaves the running workers alone; the next worker comes
// from a new template.
TEST(EnginePoolTemplate, ALostTemplateIsReplacedAndTheWorkersGoOn) {
  TPages dir;
  const std::string pid = dir.Write("pid.php", "<?php echo getmypid();");
  struct Case {
    const char* what;
    int signal;
  } cases[] = {{"ended", SIGKILL}, {"hangs", SIGSTOP}};
  for (const Case& c : cases) {
    TPhpPoolOptions o = Options(2, std::chrono::seconds(5));
    // How long a hanging template is waited for.
    o.StartLimit = std::chrono::seconds(3);
    TPhpEnginePool pool(o);
    std::string error;
    ASSERT_TRUE(pool.Start(error)) << error;
    const pid_t lost = pool.TemplatePid();
    ASSERT_GT(lost, 0);
    ::kill(lost, c.signal);
    if (c.signal == SIGKILL) WaitUntilEnded(lost);
    const std::vector<pid_t> workers = pool.WorkerPids();
    std::string out;
    ASSERT_EQ(pool.Run(pid, {}, out), TStatus::Ok) << c.what;
    EXPECT_EQ(out, std::to_string(workers[0])) << c.what;
    // The first worker ends; the run that finds it so gets one made anew.
    ::kill(workers[0], SIGKILL);
    WaitUntilEnded(workers[0]);
    ASSERT_EQ(pool.Run(pid, {}, out), TStatus::Ok) << c.what;
    const pid_t fresh = std::stoi(out);
    EXPECT_NE(fresh, workers[0]) << c.what;
    EXPECT_EQ(ProcessOf(fresh).Parent, ::getpid()) << c.what;
    EXPECT_EQ(pool.WorkerPids(), (std::vector<pid_t>{fresh, workers[1]})) << c.what;
    EXPECT_GT(pool.TemplatePid(), 0) << c.what;
    EXPECT_NE(pool.TemplatePid(), lost) << c.what;
    EXPECT_TRUE(Reaped(lost)) << c.what;
  }
}

// A template that cannot start leaves the workers to start on their own, as before.
TEST(EnginePoolTemplate, WithoutATemplateWorkersStartOnTheirOwn) {
  TPages dir;
  const std::string ok = dir.Write("ok.php", "<?php echo 'ok';");
  TPhpPoolOptions o = Options(2, std::chrono::seconds(5));
  const std::string real = o.WorkerPath;
  // The worker program, refusing to be a template.
  o.WorkerPath = dir.Write(
      "phpworker", "#!/bin/sh\n[ \"$3\" = template ] && exit 1\nexec " + real + " \"$@\"\n");
  fs::permissions(o.WorkerPath, fs::perms::owner_all);
  TPhpEnginePool pool(o);
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  EXPECT_EQ(pool.TemplatePid(), -1);
  for (pid_t pid : pool.WorkerPids()) EXPECT_EQ(ProcessOf(pid).Parent, ::getpid());
  std::string out;
  EXPECT_EQ(pool.Run(ok, {}, out), TStatus::Ok);
  EXPECT_EQ(out, "ok");
}

// A worker stopped for printing too much is replaced from the template, which passes the output
// limit on to every worker it makes.
TEST(EnginePoolTemplate, TheOutputLimitHoldsInEveryWorker) {
  TPages dir;
  const std::string big = dir.Write("big.php", "<?php echo str_repeat('x', 5000);");
  const std::string ok = dir.Write("ok.php", "<?php echo 'ok';");
  TPhpPoolOptions o = Options(1, std::chrono::seconds(5));
  o.OutputLimit = 4096;
  TPhpEnginePool pool(o);
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  const pid_t tmpl = pool.TemplatePid();
  std::string out;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(pool.Run(big, {}, out), TStatus::OutputLimit) << round;
    EXPECT_EQ(pool.Run(ok, {}, out), TStatus::Ok) << round;
    EXPECT_EQ(out, "ok");
  }
  EXPECT_EQ(pool.ReplacedWorkers(), 2u);
  EXPECT_EQ(pool.TemplatePid(), tmpl);
}

// The workers share the template's opcode cache: a script compiled in one worker is cached for
// a worker started after it; an edited script is still run as it is now.
TEST(EnginePoolTemplate, WorkersShareOneOpcodeCacheAndSeeEditsAtOnce) {
  TPages dir;
  const std::string page = dir.Write("page.php", "<?php echo 'one';");
  // The cache passes over a file changed in the last seconds.
  fs::last_write_time(page, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string cached = dir.Write(
      "cached.php", "<?php echo function_exists('opcache_is_script_cached') ? "
                    "(opcache_is_script_cached($_GET['f']) ? 'yes' : 'no') : 'no cache';");
  TPhpPoolOptions o = Options(1, std::chrono::seconds(5));
  o.RunsPerWorker = 1;  // every run in a new worker
  TPhpEnginePool pool(o);
  std::string error;
  ASSERT_TRUE(pool.Start(error)) << error;
  std::string out;
  ASSERT_EQ(pool.Run(cached, {"f=" + page}, out), TStatus::Ok);
  if (out == "no cache") GTEST_SKIP() << "the engine runs without its opcode cache";
  EXPECT_EQ(out, "no");
  ASSERT_EQ(pool.Run(page, {}, out), TStatus::Ok);
  EXPECT_EQ(out, "one");
  ASSERT_EQ(pool.Run(cached, {"f=" + page}, out), TStatus::Ok);
  EXPECT_EQ(out, "yes");
  dir.Write("page.php", "<?php echo 'two';");
  ASSERT_EQ(pool.Run(page, {}, out), TStatus::Ok);
  EXPECT_EQ(out, "two");
}

// The runner over the real engines: the embedded one through the pool, the external one
// through the child runner with php-cgi.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pool_ = StartPhpEngine(LibPhp, 2, std::chrono::seconds(5), {}, error);
    ASSERT_NE(pool_, nullptr) << error;
    services_.RunInEngine = [this](const std::string& file, const TParamList& vars,
                                   std::string& out) {
      return pool_->Run(file, vars, out) == TStatus::Ok;
    };
    services_.RunProgram = [](const std::vector<std::string>& argv,
                              std::vector<std::string>& lines, const TParamList& env) {
      TRunOptions options;
      options.TimeLimit = std::chrono::seconds(5);
      RunProgram(argv, lines, &env, options);
    };
  }
  std::string Run(const std::string& file, const TParamList& in, TParamList& out, bool inner,
                  const std::string& interpreter = "/usr/bin/php-cgi") {
    std::string text = "junk";
    RunPhpPage(services_, file, in, out, env_, inner, interpreter, text);
    return text;
  }
  TPages pages_;
  std::unique_ptr<TPhpEnginePool> pool_;
  TPhpServices services_;
  TParamList env_{"REMOTE_ADDR=127.0.0.1", "REQUEST_METHOD=GET", "QUERY_STRING=q=from%20query"};
};

TEST_F(Runner, BothEnginesRunThePageAndTakeItsEjectTag) {
  const std::string page = pages_.Write(
      "page.php",
      "<?php echo \"<EJECT params=\\\"user=ann;role=admin\\\">\\r\\nWelcome \", "
      "$_GET['a'] ?? $_GET['q'], \"\\n<eject params=\\\"late=1\\\">\";");
  TParamList out;
  EXPECT_EQ(Run(page, {"a=1"}, out, true), "Welcome 1\n<eject params=\"late=1\">");
  EXPECT_EQ(out, (TParamList{"user=ann", "role=admin"}));
  // php-cgi gets the page's entries in place of the request's own QUERY_STRING; its header
  // lines are dropped.
  out.Clear();
  EXPECT_EQ(Run(page, {"a=1"}, out, false), "\r\nWelcome 1\r\n<eject params=\"late=1\">\r\n");
  EXPECT_EQ(out, (TParamList{"user=ann", "role=admin"}));
}

TEST_F(Runner, FailuresGiveAnEmptyPage) {
  const std::string fatal = pages_.Write("fatal.php", "<?php no_such_function();");
  const std::string plain = pages_.Write("plain.php", "<?php header('Content-Type: text/plain'); echo 'x';");
  const std::string missing = (pages_.Path / "missing.php").string();
  struct Case {
    std::string file;
    bool inner;
    std::string interpreter;
    std::string text;
  } cases[] = {
      {fatal, true, "", ""},
      {missing, true, "", ""},
      // php-cgi prints its headers and an empty body; the line after the headers stays.
      {fatal, false, "/usr/bin/php-cgi", "\r\n"},
      {plain, false, "/usr/bin/php-cgi", ""},  // no "text/html" line
      {plain, false, "/no/such/php-cgi", ""},  // the interpreter cannot start
  };
  for (const auto& c : cases) {
    TParamList out;
    EXPECT_EQ(Run(c.file, {}, out, c.inner, c.interpreter), c.text)
        << c.file << " " << c.interpreter;
    EXPECT_TRUE(out.Empty());
  }
  // Without any engine the embedded branch gives an empty page too.
  TParamList out;
  std::string text = "junk";
  RunPhpPage(TPhpServices{}, fatal, {}, out, env_, true, "", text);
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tessera
