// Folder posix/: descriptors, spawning, children and program output lines, the one place the
// server and the PHP pool touch processes. It includes only the C++ standard library and the
// system's headers, nothing of the project above it.
//
// Child processes: what a spawn is given, the child it gives, and the fork a warm process uses
// to copy itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "posix/Fd.h"

namespace tessera {

// Everything a spawned program starts with. Nothing of the server's state leaks into it: its
// signal mask is empty and every signal has its default action (the server ignores SIGPIPE and
// blocks its stop signals), and it holds only the descriptors named in Keep.
struct TSpawnDescription {
  // The program's path (no search along PATH) and its arguments, the first of them usually the
  // program's path again.
  std::string Program;
  std::vector<std::string> Args;
  // The whole environment, in order; nothing of the server's is added.
  std::vector<std::string> Env;
  // The program's current folder; empty: the server's.
  std::string Folder;
  // The program leads a process group of its own, so that a terminal's signals reach only the
  // server and a group kill ends the program's own children too.
  bool OwnGroup = true;
  // The descriptors the program keeps: the caller's descriptor and the number it has in the
  // program. A standard stream (0, 1, 2) not named here is /dev/null; a pair of equal numbers
  // keeps the caller's descriptor as it is. Every other descriptor is closed.
  std::vector<std::pair<int, int>> Keep;
};

// Owns a started child: whoever drops it without reaping it kills it and reaps it, so no child
// is ever left behind.
class TChild {
 public:
  TChild() = default;
  explicit TChild(pid_t pid, bool leadsGroup = false) : pid_(pid), leadsGroup_(leadsGroup) {}
  TChild(TChild&& other) noexcept : pid_(other.pid_), leadsGroup_(other.leadsGroup_) {
    other.pid_ = -1;
  }
  TChild& operator=(TChild&& other) noexcept;
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  ~TChild() { KillAndReap(); }

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // A descriptor that becomes readable once the child has ended, even while a grandchild keeps
  // the child's pipes open; invalid where the kernel has none.
  TFd ExitFd() const;
  // Kills the child and, when it leads its group, the group with it (its own children go too).
  void Kill() const;
  // Waits for the child's end and collects it.
  void Reap();
  // Collects the child when it has ended: true once it is gone.
  bool TryReap();
  void KillAndReap();
  // Hands the pid to the caller, who reaps it (KillAndReap below).
  pid_t Release() {
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }

 private:
  pid_t pid_ = -1;
  bool leadsGroup_ = false;
};

// Starts the program of `what`. Not started (with the reason as an errno value in `error`) when
// the program is missing or cannot run.
TChild Spawn(const TSpawnDescription& what, int* error = nullptr);

// Ends a child whose pid the caller holds: kills it (not its group) and reaps it.
void KillAndReap(pid_t pid);

// How a single-threaded process that holds no lock copies itself.
enum class TForkAs {
  // fork(): the copy is the caller's child.
  Child,
  // The copy is the caller's sibling, its parent's child: the parent kills, reaps and counts it
  // as one it started itself. The warm PHP template makes its workers this way.
  Sibling,
};

// Returns 0 in the copy, its pid in the caller, or -1 with errno set.
pid_t ForkProcess(TForkAs as);

}  // namespace tessera
