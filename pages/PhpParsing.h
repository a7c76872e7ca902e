// The PHP page runner: runs a PHP page in the embedded engine or an external interpreter and
// takes the parameters that the page passes back with its first eject tag.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pages/PageTypes.h"
#include "parser/ParamList.h"

namespace tessera {

// What the runner needs from the server, handed in so that the page processor stays free of
// processes and engines.
struct TPhpServices {
  // Runs a page file in the embedded engine with the given request variables; true with the
  // printed output, false when the engine cannot run it (not started, no such file, a fatal
  // error); throws EOutputLimit when the script printed more than the server allows. Empty:
  // there is no embedded engine.
  std::function<bool(const std::string& file, const TParamList& vars, std::string& output)>
      RunInEngine;
  // Runs a program (argv[0]) with its arguments and exactly the given environment and returns
  // its output lines; leaves `lines` as it was when the program cannot start; throws
  // EOutputLimit when the program wrote more than the server allows.
  std::function<void(const std::vector<std::string>& argv, std::vector<std::string>& lines,
                     const TParamList& env)>
      RunProgram;
};

// Called by the page processor for a PHP page (the TPhpRunner arguments after `services`):
// OutText := the page's output with the first eject tag cut out, OutParams += that tag's
// parameters. Failures are discarded and leave OutText empty.
void RunPhpPage(const TPhpServices& services, const std::string& FileName,
                const TParamList& InParams, TParamList& OutParams, const TParamList& EnvList,
                bool UseInnerEngine, const std::string& InterpreterPath, std::string& OutText);

// Called once by the server at start-up: the runner handed to ProcessPage.
TPhpRunner MakePhpRunner(TPhpServices services);

// The steps of a run, in the order a run uses them.

// The interpreter's arguments: the interpreter, the page file, then "&" + entry for every
// input entry joined into one argument (left out when there are none); LOGON_PASSWORD is given
// there without its value.
std::vector<std::string> PhpInterpreterArgv(const std::string& InterpreterPath,
                                            const std::string& FileName, const TParamList& InParams);

// The interpreter's environment: the request's list with QUERY_STRING holding the input
// entries (percent-encoded where a query parser would alter them, so the script sees the values
// the embedded engine would), then what a CGI interpreter needs before it runs a script when
// REQUEST_METHOD is set (SCRIPT_FILENAME, REDIRECT_STATUS, GATEWAY_INTERFACE), each only when
// the list does not carry it already.
TParamList PhpInterpreterEnv(const TParamList& EnvList, const std::string& FileName,
                             const TParamList& InParams);

// The page text of the interpreter's output lines: the lines after the first one that holds
// "text/html" (none when no line does), each followed by CR LF.
std::string DropPhpHeaderLines(const std::vector<std::string>& Lines);

// Cuts the first eject tag (any letter case) out of OutText, with the line breaks after it, and
// merges the ";"-separated items of its params attribute into OutParams. Later ones stay.
void TakeEjectTag(std::string& OutText, TParamList& OutParams);

// Called by the PHP services when a run on this thread fails (a fatal error, a worker that died,
// an interpreter that answered with a server error): why, in a few words. The page processor
// takes it after each run (empty when the run did not fail), for the page's failure note.
void NotePhpRunFailure(std::string Why);
std::string TakePhpRunFailure();

}  // namespace tessera
