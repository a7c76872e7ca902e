// Running PHP pages: the embedded engine or the external interpreter, and the eject tag.
#include "pages/PhpParsing.h"

#include <utility>

#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

namespace tessera {

std::vector<std::string> PhpInterpreterArgv(const std::string& InterpreterPath,
                                            const std::string& FileName,
                                            const TParamList& InParams) {
  std::string args;
  for (const auto& entry : InParams) {
    // Every local user can read a process's arguments: the logon password goes to the
    // interpreter only through its environment (QUERY_STRING), which is the server's own.
    if (SameTextCp1251(TParamList::EntryName(entry), "LOGON_PASSWORD"))
      args.append("&").append(TParamList::EntryName(entry)).append("=");
    else
      args.append("&").append(entry);
  }
  // Separate argv entries reach the program whole: no shell ever splits or expands them.
  std::vector<std::string> argv{InterpreterPath, FileName};
  if (!args.empty()) argv.push_back(std::move(args));
  return argv;
}

namespace {

// What a CGI interpreter's query-string parser would otherwise change: "%" and "+" decode, "&"
// splits; control bytes for good measure.
const TCharSet QueryChars = TCharSet("%+&").With(std::string_view(
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
    "\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"));

std::string QueryEscaped(std::string_view text) { return EscapeChars(1, text, QueryChars); }

}  // namespace

TParamList PhpInterpreterEnv(const TParamList& EnvList, const std::string& FileName,
                             const TParamList& InParams) {
  TParamList env = EnvList;
  // A CGI interpreter reads its variables from QUERY_STRING and ignores its arguments: it gets
  // the page's input entries there, encoded so that they arrive exactly as the embedded engine
  // receives them, and not the request's raw query.
  std::string query;
  for (const std::string& entry : InParams) {
    if (!query.empty()) query += '&';
    const std::size_t eq = entry.find('=');
    query += QueryEscaped(std::string_view(entry).substr(0, eq));
    if (eq == std::string::npos) continue;
    query += '=';
    query += QueryEscaped(std::string_view(entry).substr(eq + 1));
  }
  env.Set("QUERY_STRING", query);
  auto add = [&](const char* name, const std::string& value) {
    if (!env.Find(name)) env.Append(std::string(name) + "=" + value);
  };
  // A CGI interpreter runs the file that SCRIPT_FILENAME names, and refuses to run anything
  // unless REDIRECT_STATUS says that a server (not a visitor) started it.
  add("SCRIPT_FILENAME", FileName);
  add("REDIRECT_STATUS", "200");
  add("GATEWAY_INTERFACE", "CGI/1.1");
  return env;
}

std::string DropPhpHeaderLines(const std::vector<std::string>& Lines) {
  std::size_t first = 0;
  while (first < Lines.size() && Lines[first].find("text/html") == std::string::npos) ++first;
  std::string text;
  for (std::size_t i = first + 1; i < Lines.size(); ++i) text.append(Lines[i]).append("\r\n");
  return text;
}

void TakeEjectTag(std::string& OutText, TParamList& OutParams) {
  // The first "<EJECT" in any letter case, found in place rather than in an upper-cased copy:
  // only an ASCII letter upper-cases to one in code page 1251, and only "E" and "e" give "E"
  // without bit 0x20. Output is full of "<" but seldom holds a "J": the tag is looked for by
  // the "J" or "j" two bytes into it.
  constexpr std::string_view name = "EJECT";
  auto ejectAt = [&OutText, name](std::size_t at) {
    if (OutText[at] != '<' || OutText.size() - at <= name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if ((OutText[at + 1 + i] & ~0x20) != name[i]) return false;
    return true;
  };
  std::size_t at = std::string::npos;
  for (const char j : {'J', 'j'})
    for (std::size_t hit = OutText.find(j, 2); hit != std::string::npos && hit - 2 < at; hit = OutText.find(j, hit + 1))
      if (ejectAt(hit - 2)) {
        at = hit - 2;
        break;
      }
  if (at == std::string::npos) return;
  const std::string tag = CutOpenTag("eject", OutText, at + 1);
  ParseParamList(GetAttr("params", tag), OutParams, false, ';');
}

void RunPhpPage(const TPhpServices& services, const std::string& FileName,
                const TParamList& InParams, TParamList& OutParams, const TParamList& EnvList,
                bool UseInnerEngine, const std::string& InterpreterPath, std::string& OutText) {
  OutText.clear();
  try {
    if (UseInnerEngine) {
      std::string output;
      if (services.RunInEngine && services.RunInEngine(FileName, InParams, output))
        OutText = std::move(output);
    } else if (services.RunProgram) {
      std::vector<std::string> lines;
      services.RunProgram(PhpInterpreterArgv(InterpreterPath, FileName, InParams), lines,
                          PhpInterpreterEnv(EnvList, FileName, InParams));
      // The interpreter's head tells a script that failed (its error goes to its own log).
      for (std::size_t i = 0; i < lines.size() && lines[i].find("text/html") == std::string::npos; ++i)
        if (lines[i].rfind("Status: 5", 0) == 0) NotePhpRunFailure("the PHP interpreter answered " + lines[i].substr(8));
      OutText = DropPhpHeaderLines(lines);
    }
  } catch (const EOutputLimit&) {
    throw;  // the request's reply is 502
  } catch (const std::exception& e) {
    // A run that fails gives an empty page; the eject step below then finds nothing.
    NotePhpRunFailure(e.what());
    OutText.clear();
  } catch (...) {
    NotePhpRunFailure("the PHP run failed");
    OutText.clear();
  }
  TakeEjectTag(OutText, OutParams);
}

namespace {
thread_local std::string phpRunFailure;
}  // namespace

void NotePhpRunFailure(std::string Why) { phpRunFailure = std::move(Why); }

std::string TakePhpRunFailure() { return std::exchange(phpRunFailure, std::string()); }

TPhpRunner MakePhpRunner(TPhpServices services) {
  return [services = std::move(services)](
             const std::string& FileName, const TParamList& InParams, TParamList& OutParams,
             const TParamList& EnvList, bool UseInnerEngine, const std::string& InterpreterPath,
             std::string& OutText) {
    RunPhpPage(services, FileName, InParams, OutParams, EnvList, UseInnerEngine,
               InterpreterPath, OutText);
  };
}

}  // namespace tessera
