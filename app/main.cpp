// The program's start-up: command line, single instance, then the window or the headless server run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parser/ParserData.h"
#include "plugins/DbLibraryUnit.h"
#include "plugins/TagLibraryUnit.h"
#include "server/CommonData.h"
#include "server/MutexUnit.h"
#include "server/PhpHost.h"
#include "server/ServerCore.h"
#include "app/WindowRules.h"
#ifdef TESSERA_WITH_WINDOW
#include "app/WindowMain.h"
#endif

namespace {

constexpr const char* Version = "2.0.0.5 Beta";
constexpr const char* MutexName = "mutex_Load_Tessera";

constexpr const char* Usage =
    "Usage: tessera [--headless] [--ini FILE] [--root DIR] [--port N] [start] [-multi]\n"
    "\n"
    "  --headless   run without a window: start listening at once and print the event log\n"
    "  --ini FILE   use FILE as the settings file (default: the program's name + \".ini\")\n"
    "  --root DIR   serve DIR/web for this run (the stored root folder stays)\n"
    "  --port N     listen on port N for this run (also over the TLS port 443)\n"
    "  start        start the server at launch\n"
    "  -multi       as the last argument: allow a second running copy\n"
    "  --help       show this text\n"
    "  --version    show the version\n";

struct TCommandLine {
  bool Headless = false;
  std::string Ini, Root;
  std::optional<std::string> Port;
  bool Multi = false;
};

// Parses the arguments; on a bad one prints the usage and exits with status 2.
TCommandLine Parse(const std::vector<std::string>& args) {
  TCommandLine cl;
  auto value = [&](std::size_t& i) -> std::string {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "tessera: %s needs a value\n%s", args[i].c_str(), Usage);
      std::exit(2);
    }
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help") {
      std::fputs(Usage, stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("Tessera %s\n", Version);
      std::exit(0);
    } else if (a == "--headless") {
      cl.Headless = true;
    } else if (a == "--ini") {
      cl.Ini = value(i);
    } else if (a == "--root") {
      cl.Root = value(i);
    } else if (a == "--port") {
      cl.Port = value(i);
      if (cl.Port->empty() || tessera::DigitsOnly(*cl.Port) != *cl.Port) {
        std::fprintf(stderr, "tessera: --port needs a number\n%s", Usage);
        std::exit(2);
      }
    } else if (tessera::LowerAscii(a) == "start" || tessera::LowerAscii(a) == "-multi") {
      // "start" is implied by --headless; "-multi" counts only as the last argument.
    } else {
      std::fprintf(stderr, "tessera: unknown argument %s\n%s", a.c_str(), Usage);
      std::exit(2);
    }
  }
  cl.Multi = !args.empty() && tessera::LowerAscii(args.back()) == "-multi";
  return cl;
}

std::string ExeName() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "tessera";
  return exe.substr(exe.rfind('/') + 1);
}

// The stop signals, SIGTERM and SIGINT, are blocked before any thread starts, so every thread
// inherits the block and none is interrupted by one; each mode takes them in its own way.
// SIGHUP (a closed terminal, or an operator's reload) does not end the program: it has nothing
// to reopen yet, so it is ignored.
sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  return stopSignals;
}

int RunHeadless(const TCommandLine& cl, bool holdsLock, sigset_t stopSignals) {
  std::string programFolder = tessera::ProgramFolderOfExe();
  std::string ini = cl.Ini.empty() ? programFolder + ExeName() + ".ini" : cl.Ini;
  // The beacon answers from the moment the lock is held, so a second copy started while this
  // one is still starting finds it and ends instead of running unlocked.
  std::unique_ptr<tessera::TInstanceBeacon> beacon;
  if (holdsLock) beacon = std::make_unique<tessera::TInstanceBeacon>(tessera::WindowClassName, [] {});
  tessera::TServerCore core(programFolder, ini);
  core.Log().SetSink([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  // The library lists, DbLibs then TagLibs, for the program's life. Declared in reverse so that
  // DbLibs is unloaded first; the server has stopped before either goes.
  std::unique_ptr<tessera::TTagLibList> tagLibs;
  std::unique_ptr<tessera::TDbLibList> dbLibs = std::make_unique<tessera::TDbLibList>(core.Folders().LibDbFolder);
  tagLibs = std::make_unique<tessera::TTagLibList>(core.Folders().LibTagFolder);
  core.SetLibraries(dbLibs.get(), tagLibs.get());
  // The two library panes: each line of their descriptions.
  for (const std::string& pane : {dbLibs->DescribeLibraries(), tagLibs->DescribeLibraries()}) {
    for (std::size_t start = 0, cr; (cr = pane.find('\r', start)) != std::string::npos; start = cr + 1)
      std::printf("%s\n", pane.substr(start, cr - start).c_str());
  }
  std::fflush(stdout);

  core.LoadSettings();
  // --root and --port hold for this run only; what is written back is what was stored.
  const std::string storedRoot = core.Settings().RootDir, storedPort = core.Settings().edPort;
  const std::vector<std::string> storedHistory = core.Settings().lbDirCollection;
  if (!cl.Root.empty()) core.SetRootDir(cl.Root);
  if (cl.Port) core.UpdateSettings([&](tessera::TSettings& s) { s.edPort = *cl.Port; });
  // The embedded PHP engine starts with the program; without it PHP pages go to the external
  // interpreter.
  tessera::TPhpHost php(core);
  if (!php.Start(core.Folders().LibPhpFolder))
    core.UpdateSettings([](tessera::TSettings& s) { s.cbInnerPHP = false; });

  if (!core.acActivateExecute()) {
    if (!core.Log().Enabled()) std::printf("%s\n", core.LastFailure().c_str());
    std::fflush(stdout);
    return 1;
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  core.acActivateExecute();
  php.Stop();
  core.UpdateSettings([&](tessera::TSettings& s) {
    s.RootDir = storedRoot;
    s.edPort = storedPort;
    // The --root folder joined the history when the server started; the stored one stays.
    if (!cl.Root.empty()) s.lbDirCollection = storedHistory;
  });
  return core.SaveSettings() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  TCommandLine cl = Parse(args);

  std::unique_ptr<tessera::TInstanceLock> lock;
  if (!cl.Multi) {
    lock = tessera::CreateSingleInstanceMutex(MutexName);
    // Another copy holds the lock: when it answers, it has been asked to come forward and
    // this copy ends; when it does not (it is starting or closing), this one runs unlocked.
    if (!lock && tessera::KnockRunningCopy(tessera::WindowClassName)) return 0;
  }
  if (!cl.Headless) {
#ifdef TESSERA_WITH_WINDOW
    std::string why = tessera::WindowUnavailableReason();
    if (!why.empty()) {
      std::fprintf(stderr, "tessera: cannot open the window: %s; run it with --headless\n", why.c_str());
      return 2;
    }
    std::string programFolder = tessera::ProgramFolderOfExe();
    tessera::TWindowOptions options{programFolder, cl.Ini.empty() ? programFolder + ExeName() + ".ini" : cl.Ini,
                                    args, cl.Root, cl.Port};
    return tessera::RunWindow(argc, argv, std::move(options), lock != nullptr, BlockStopSignals());
#else
    std::fprintf(stderr, "tessera: this build has no window (Qt 6 was not found); run it with --headless\n");
    return 2;
#endif
  }
  return RunHeadless(cl, lock != nullptr, BlockStopSignals());
}
