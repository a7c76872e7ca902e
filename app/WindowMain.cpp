// The window mode's message loop, stop signals and single-instance beacon.
#include "app/WindowMain.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/WindowRules.h"
#include "server/MutexUnit.h"
#include "server/PhpHost.h"

namespace tessera {

namespace {
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}
}  // namespace

std::string WindowUnavailableReason() {
  if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) return {};
  return "there is no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
}

int RunWindow(int argc, char** argv, TWindowOptions options, bool holdsLock, const sigset_t& stopSignals) {
  // The stop signals arrive through a descriptor that the message loop watches.
  int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  // SIGHUP (blocked with them) reopens the access log and reads the TLS files again.
  sigset_t reloadSignal;
  sigemptyset(&reloadSignal);
  sigaddset(&reloadSignal, SIGHUP);
  int reloadFd = ::signalfd(-1, &reloadSignal, SFD_CLOEXEC | SFD_NONBLOCK);

  QApplication app(argc, argv);
  QGuiApplication::setApplicationDisplayName(ApplicationTitle);
  int status = 0;
  {
    // Declared before the window, so that it outlives the window's shutdown of the engine.
    std::unique_ptr<TPhpHost> php;
    TWindowHooks hooks;
    hooks.StartInnerPhp = [&php](const std::string& folder) { return php && php->Start(folder); };
    hooks.StopInnerPhp = [&php] {
      if (php) php->Stop();
    };
    TfmTesseraMain window(std::move(options), std::move(hooks));
    // Declared after the window, so it is gone before the window goes; up before the window
    // shows (and starts its server), so a copy started meanwhile raises this one and ends.
    std::unique_ptr<TInstanceBeacon> beacon;
    if (holdsLock) beacon = std::make_unique<TInstanceBeacon>(WindowClassName, [&window] { window.RequestRaise(); });
    php = std::make_unique<TPhpHost>(window.Core());
    window.Core().SetMetricsSource([&php](TMetricsGauges& g) {
      g.PhpWorkersBusy = php->BusyWorkers();
      g.PhpWorkersReplaced = php->ReplacedWorkers();
    });
    QSocketNotifier stop(stopFd, QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &window, [&] {
      signalfd_siginfo info;
      while (::read(stopFd, &info, sizeof info) == sizeof info) {
      }
      window.Shutdown();
    });
    QSocketNotifier reload(reloadFd, QSocketNotifier::Read);
    QObject::connect(&reload, &QSocketNotifier::activated, &window, [&] {
      signalfd_siginfo info;
      while (::read(reloadFd, &info, sizeof info) == sizeof info) {
      }
      window.Core().Reload();
    });
    window.show();
    status = app.exec();
    beacon.reset();
  }
  if (stopFd >= 0) ::close(stopFd);
  if (reloadFd >= 0) ::close(reloadFd);
  return status;
}

}  // namespace tessera
