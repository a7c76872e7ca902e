// The program's start-up: command line, single instance, then the window or the headless server run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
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
#include "server/LineWriter.h"
#include "server/ServerCore.h"
#include "server/ServiceManager.h"
#include "server/SetupCheck.h"
#include "server/Version.h"
#include "app/Subcommands.h"
#include "app/WindowRules.h"
#include "scaffold/Scaffold.h"
#ifdef TESSERA_WITH_WINDOW
#include "app/WindowMain.h"
#endif

namespace {

constexpr const char* MutexName = "mutex_Load_Tessera";

constexpr const char* Usage =
    "Usage: tessera [--headless] [--ini FILE] [--root DIR] [--port N] [start] [-multi]\n"
    "       tessera --check [--ini FILE] [--root DIR]\n"
    "       tessera COMMAND ARGS...   (the commands are listed at the end)\n"
    "\n"
    "  --headless   run without a window: start listening at once and print the event log;\n"
    "               the settings file is only read; SIGHUP reopens the access log and reloads\n"
    "               the TLS files\n"
    "  --check      check the settings file, the program folder and the root folder, print\n"
    "               every problem, and exit 1 when the start would fail or a value is not taken\n"
    "  --ini FILE   use FILE as the settings file (default: the program's name + \".ini\")\n"
    "  --root DIR   serve DIR/web for this run (the stored root folder stays)\n"
    "  --port N     listen on port N for this run (also over the 443 the window proposes for TLS)\n"
    "  start        start the server at launch\n"
    "  -multi       as the last argument: allow a second running copy\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "\n"
    "Commands:\n";

void PrintUsage(std::FILE* to) {
  std::fputs(Usage, to);
  for (const tessera::TSubcommand& sub : tessera::Subcommands()) std::fprintf(to, "  %s\n", sub.Usage);
}

struct TCommandLine {
  bool Headless = false;
  bool Check = false;
  std::string Ini, Root;
  std::optional<std::string> Port;
  bool Multi = false;
};

// Parses the arguments; on a bad one prints the usage and exits with status 2.
TCommandLine Parse(const std::vector<std::string>& args) {
  TCommandLine cl;
  auto value = [&](std::size_t& i) -> std::string {
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "tessera: %s needs a value\n", args[i].c_str());
      PrintUsage(stderr);
      std::exit(2);
    }
    return args[++i];
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      PrintUsage(stdout);
      std::exit(0);
    } else if (a == "--version") {
      std::printf("Tessera %s\n", tessera::VersionText);
      std::exit(0);
    } else if (a == "--headless") {
      cl.Headless = true;
    } else if (a == "--check") {
      cl.Check = true;
    } else if (a == "--ini") {
      cl.Ini = value(i);
    } else if (a == "--root") {
      cl.Root = value(i);
    } else if (a == "--port") {
      cl.Port = value(i);
      if (cl.Port->empty() || tessera::DigitsOnly(*cl.Port) != *cl.Port) {
        std::fputs("tessera: --port needs a number\n", stderr);
        PrintUsage(stderr);
        std::exit(2);
      }
    } else if (tessera::LowerAscii(a) == "start" || tessera::LowerAscii(a) == "-multi") {
      // "start" is implied by --headless; "-multi" counts only as the last argument.
    } else {
      std::fprintf(stderr, "tessera: unknown argument %s\n", a.c_str());
      PrintUsage(stderr);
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
// SIGHUP (a closed terminal, or an operator's reload) never ends the program: it is blocked as
// well, and both modes take it as "reload".
sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigset_t blocked = stopSignals;
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

std::string SettingsFileOf(const TCommandLine& cl, const std::string& programFolder) {
  return cl.Ini.empty() ? programFolder + ExeName() + ".ini" : cl.Ini;
}

// --check: every finding on a line of its own, then a summary; 1 when there is an error.
int RunCheck(const TCommandLine& cl) {
  std::string programFolder = tessera::ProgramFolderOfExe();
  std::string ini = SettingsFileOf(cl, programFolder);
  auto found = tessera::CheckSetup(programFolder, ini, !cl.Ini.empty(), cl.Root);
  std::size_t errors = 0;
  for (const auto& f : found) {
    errors += f.Error ? 1 : 0;
    std::printf("%s: %s\n", f.Error ? "error" : "warning", f.Text.c_str());
  }
  std::printf("%s: %zu error(s), %zu warning(s)\n", ini.c_str(), errors, found.size() - errors);
  return errors > 0 ? 1 : 0;
}

int RunHeadless(const TCommandLine& cl, bool holdsLock, sigset_t stopSignals, const std::vector<int>& passedSockets) {
  std::string programFolder = tessera::ProgramFolderOfExe();
  std::string ini = SettingsFileOf(cl, programFolder);
  // The event log goes out through a writer of its own, so that a slow reader of the output
  // (a busy journal) never holds up a request; what it cannot keep is counted.
  std::fflush(stdout);
  tessera::TLineWriter output;
  output.UseDescriptor(STDOUT_FILENO);
  // The beacon answers from the moment the lock is held, so a second copy started while this
  // one is still starting finds it and ends instead of running unlocked.
  std::unique_ptr<tessera::TInstanceBeacon> beacon;
  if (holdsLock) beacon = std::make_unique<tessera::TInstanceBeacon>(tessera::WindowClassName, [] {});
  tessera::TServerCore core(programFolder, ini);
  core.Log().SetSink([&output](const std::string& line) { output.Add(line); });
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

  // The settings file is the operator's: read here, never written.
  core.LoadSettings();
  core.Log().SetRequestLinesToSink(core.Settings().EventLog_Requests);
  if (!cl.Root.empty()) core.SetRootFolder(cl.Root);
  if (cl.Port) core.UpdateSettings([&](tessera::TSettings& s) { s.edPort = *cl.Port; });
  // The embedded PHP engine starts with the program; without it PHP pages go to the external
  // interpreter.
  tessera::TPhpHost php(core);
  if (!php.Start(core.Folders().LibPhpFolder))
    core.UpdateSettings([](tessera::TSettings& s) { s.cbInnerPHP = false; });
  core.SetMetricsSource([&php, &output](tessera::TMetricsGauges& g) {
    g.PhpWorkersBusy = php.BusyWorkers();
    g.PhpWorkersReplaced = php.ReplacedWorkers();
    g.EventLogLinesDropped = output.Dropped();
  });
  // A socket passed by the service manager stands for the address and port of the settings:
  // for this run they are the ones it is bound to, so the start line names them.
  if (!passedSockets.empty()) {
    core.UseListenSocket(passedSockets.front());
    if (auto bound = tessera::LocalAddressOf(passedSockets.front()))
      core.UpdateSettings([&bound](tessera::TSettings& s) {
        s.Listen_Address = bound->Address;
        s.edPort = std::to_string(bound->Port);
      });
  }

  if (!core.Start()) {
    output.Flush();
    if (!core.Log().Enabled()) std::printf("%s\n", core.LastFailure().c_str());
    std::fflush(stdout);
    return 1;
  }
  tessera::NotifyServiceManager("READY=1\nSTATUS=Listening on port " + std::to_string(core.ListeningPort()));

  sigset_t awaited = stopSignals;
  sigaddset(&awaited, SIGHUP);
  for (;;) {
    int sig = 0;
    if (sigwait(&awaited, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    tessera::NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" +
                                  std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000));
    core.Reload();
    tessera::NotifyServiceManager("READY=1");
  }
  tessera::NotifyServiceManager("STOPPING=1");
  core.Stop();
  php.Stop();
  output.Flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty())
    if (const tessera::TSubcommand* sub = tessera::FindSubcommand(args.front()))
      return sub->Run({args.begin() + 1, args.end()});
  TCommandLine cl = Parse(args);
  if (cl.Check) return RunCheck(cl);
  // Taken before any thread starts: the variables are removed from the environment.
  const std::vector<int> passedSockets = tessera::PassedListenSockets();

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
    tessera::TWindowOptions options{programFolder, SettingsFileOf(cl, programFolder),
                                    args, cl.Root, cl.Port};
    return tessera::RunWindow(argc, argv, std::move(options), lock != nullptr, BlockStopSignals());
#else
    // This program is the headless server: the window is another program, in a package of its own.
    std::fprintf(stderr,
                 "tessera: this program has no window: the window is in tessera-window (the package "
                 "tessera-window); run tessera --headless to serve without one\n");
    return 2;
#endif
  }
  return RunHeadless(cl, lock != nullptr, BlockStopSignals(), passedSockets);
}
