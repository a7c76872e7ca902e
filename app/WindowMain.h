// The program's window mode: runs the main window until it closes.
#pragma once

#include <signal.h>

#include <string>

#include "app/MainWindow.h"

namespace tessera {

// Called before the window is made: empty when there is a screen to show it on (or a Qt
// platform is named), else why there is none.
std::string WindowUnavailableReason();

// Called when the program starts without --headless: sets the application title, shows the
// main window, answers a second copy's knock while holding the single-instance lock, and runs
// until the window closes or one of `stopSignals` (blocked by the caller) arrives. Returns the
// exit status.
int RunWindow(int argc, char** argv, TWindowOptions options, bool holdsLock, const sigset_t& stopSignals);

}  // namespace tessera
