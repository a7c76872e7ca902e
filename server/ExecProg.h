// The child process runner: starts a program with exactly the environment it is given, collects
// its standard output as text lines and returns once the program has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ParamList.h"
#include "posix/LineSplitter.h"

namespace tessera {

// What the child's environment holds: the list's lines, in order, and nothing else. No list
// gives an empty environment.
std::vector<std::string> BuildEnvironment(const TParamList* env);

struct TRunOptions {
  // A program still running after this long is killed with its process group and reaped;
  // what it wrote so far is kept.
  std::chrono::milliseconds TimeLimit{60000};
  // When this descriptor becomes readable the program is killed as at the time limit: the
  // server is stopping and must not wait for it. -1 for none.
  int CancelFd = -1;
  // A program that writes more than this many bytes is killed with its process group and
  // reaped, and what it wrote is dropped (the caller answers 502). 0 for no limit.
  std::size_t OutputLimit = 0;
  // Receives the line that reports a killed program; may be empty.
  std::function<void(const std::string&)> Log;
};

// How a run ended.
enum class TRunEnd { NotStarted, Ended, TimedOut, Cancelled, OutputLimit, Refused };

// What a byte-level run exchanges with its program besides the environment.
struct TProgramIo {
  // Written to the program's standard input, which then ends; empty: the input is /dev/null.
  // A program that stops reading early loses the rest.
  std::string_view Input;
  // Receives the output bytes in pieces as they arrive (never past the output limit). False
  // when it takes no more: the program is then ended (Refused). The time it takes is not counted
  // against the time limit, so that a receiver that passes the bytes on to a slow client does
  // not cut the program short.
  std::function<bool(std::string_view)> Output;
  // The program's current folder; empty: the server's.
  std::string Folder;
};

// Runs argv[0] with its arguments like the line form below, but exchanging bytes through `io`.
// The caller ignores SIGPIPE (as the server does), so that a program that stops reading its
// input ends only the input.
// NotStarted when the program cannot be started (nothing was handed to io.Output then).
TRunEnd RunProgramIo(const std::vector<std::string>& argv, const TParamList* env,
                     const TProgramIo& io, const TRunOptions& options = {});

// Runs argv[0] with the arguments after it (no shell, nothing re-quoted), standard output to a
// pipe, standard input and error on /dev/null, every other descriptor closed, the current
// folder the server's. `output` is cleared once the program has started; when it cannot be
// started (no such file, not runnable) `output` stays as it was. Blocks until the program ends
// or is killed; no child is ever left behind unreaped.
TRunEnd RunProgram(const std::vector<std::string>& argv, std::vector<std::string>& output,
                   const TParamList* env, const TRunOptions& options = {});

// The gateway form: the command line is the program's full path, run without arguments.
TRunEnd RunProgram(const std::string& commandLine, std::vector<std::string>& output,
                const TParamList* env, const TRunOptions& options = {});

// Programs started by RunProgram that have not ended yet, over all threads.
std::size_t ProgramsRunning();

}  // namespace tessera
