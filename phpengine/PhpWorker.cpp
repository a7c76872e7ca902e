// The PHP worker process: loads the engine module, starts the engine and runs the scripts the
// server sends over the socket on descriptor 3, one at a time, until the server closes it. In
// template mode it starts the engine once and then only forks workers that start with it
// warm (and share its opcode cache), one for each socket the server passes it.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "phpengine/PhpBridge.h"
#include "phpengine/PhpProtocol.h"
#include "posix/Process.h"

namespace {

constexpr int ServerFd = 3;

// The output of the run in progress, and how much of it the server takes (0: all).
struct TOutput {
  std::string Text;
  std::size_t Limit = 0;
};

// Past the limit the script must not run on, so the worker says so and ends in the middle of
// it; the server replaces it.
void Collect(void* context, const char* bytes, std::size_t length) {
  auto& output = *static_cast<TOutput*>(context);
  if (output.Limit > 0 && length > output.Limit - output.Text.size()) {
    tessera::php::WriteFrame(ServerFd, {tessera::php::MsgTooMuch});
    ::_exit(3);
  }
  output.Text.append(bytes, length);
}

// The output and head of an HTTP run.
struct THttpOutput : TOutput {
  std::string Head;
};

void KeepHead(void* context, const char* head, std::size_t length) {
  static_cast<THttpOutput*>(static_cast<TOutput*>(context))->Head.assign(head, length);
}

// The folder part of a path, for running a script in its own folder as a CGI run does.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Room kept from one run to the next: a usual request's and page's; a large posted body's or
// output's goes back at once rather than staying with the worker for the rest of its runs.
constexpr std::size_t kKeptRoom = 1 << 20;

void Release(std::string& text) {
  if (text.capacity() > kKeptRoom) std::string().swap(text);
}

void Reset(THttpOutput& output) {
  Release(output.Text);
  output.Text.clear();
  output.Head.clear();
}

int Serve(phpengine_run_fn run, phpengine_run_http_fn runHttp, phpengine_last_error_fn lastError, std::size_t limit) {
  using namespace tessera::php;
  std::string buffer;
  // Kept from run to run, so that a usual request allocates nothing here.
  std::vector<std::string> fields;
  std::vector<const char*> vars;
  THttpOutput output;
  output.Limit = limit;
  const auto forever = std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Before the wait, so that an idle worker holds no large run's room.
    for (std::string& field : fields) Release(field);
    if (buffer.empty()) Release(buffer);
    Reset(output);
    if (ReadFrame(ServerFd, buffer, fields, forever) != TRead::Ok) return 0;
    vars.clear();
    if (fields.size() >= 8 && fields[0] == MsgRunHttp) {
      for (std::size_t i = 8; i < fields.size(); ++i) vars.push_back(fields[i].c_str());
      const phpengine_request request{fields[2].c_str(), fields[3].c_str(), fields[4].c_str(),
                                      fields[5].data(),  fields[5].size(),  fields[6].c_str(),
                                      fields[7].c_str(), vars.data(),       vars.size()};
      if (::chdir(FolderOf(fields[1]).c_str()) != 0) {
        // As below: the engine reports the missing file.
      }
      int status = runHttp(fields[1].c_str(), &request, KeepHead, Collect,
                           static_cast<TOutput*>(&output));
      // A fatal error's run sends the error's message in place of its output.
      if (status != PHPENGINE_OK) output.Text = status == PHPENGINE_FATAL && lastError ? lastError() : "";
      if (!WriteFrame(ServerFd, {MsgDone, std::to_string(status), output.Text, output.Head}))
        return 0;
      continue;
    }
    if (fields.size() < 2 || fields[0] != MsgRun) return 1;
    for (std::size_t i = 2; i < fields.size(); ++i) vars.push_back(fields[i].c_str());
    if (::chdir(FolderOf(fields[1]).c_str()) != 0) {
      // The file's folder is missing, so is the file: the engine reports it.
    }
    int status = run(fields[1].c_str(), vars.data(), vars.size(), Collect,
                     static_cast<TOutput*>(&output));
    if (status != PHPENGINE_OK) output.Text = status == PHPENGINE_FATAL && lastError ? lastError() : "";
    if (!WriteFrame(ServerFd, {MsgDone, std::to_string(status), output.Text})) return 0;
  }
}

// The engine's entry points in the loaded module.
struct TEngine {
  phpengine_start_fn Start = nullptr;
  phpengine_run_fn Run = nullptr;
  phpengine_run_http_fn RunHttp = nullptr;
  phpengine_stop_fn Stop = nullptr;
  phpengine_last_error_fn LastError = nullptr;  // optional
};

// Tells the server the engine has started, serves it until it closes the socket, and ends.
[[noreturn]] void ServeAndEnd(const TEngine& engine, std::size_t limit) {
  using namespace tessera::php;
  int code = 1;
  if (WriteFrame(ServerFd, {MsgReady, std::to_string(::getpid())}))
    code = Serve(engine.Run, engine.RunHttp, engine.LastError, limit);
  engine.Stop();
  ::_exit(code);
}

// A worker forked from the template: the server's child, as one it started itself would be (the
// sibling fork, whose reasons are in posix/), serving the socket end passed with the request, in
// a process group of its own. A plain fork would make the worker the template's child, which the
// server could not reap: when the sibling fork is refused, the template says so and the server
// spawns the worker itself (PhpWorkerStart).
pid_t ForkWorker(const TEngine& engine, std::size_t limit, int socket) {
  const pid_t pid = tessera::ForkProcess(tessera::TForkAs::Sibling);
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "phpworker", 0, 0, 0);
  // In place of the template's socket; dup2 leaves the copy open across a script's exec, as
  // the spawned worker's is.
  ::dup2(socket, ServerFd);
  ::close(socket);
  ServeAndEnd(engine, limit);
}

// The template: its engine started once, it makes a worker for each request of the server and
// runs no script itself; it ends when the server closes the socket.
[[noreturn]] void MakeWorkers(const TEngine& engine, std::size_t limit) {
  using namespace tessera::php;
  // Under its own name, so that it is told from the workers in a process list.
  ::prctl(PR_SET_NAME, "phptemplate", 0, 0, 0);
  if (!WriteFrame(ServerFd, {MsgReady, std::to_string(::getpid())})) ::_exit(1);
  std::string buffer;
  std::vector<std::string> fields;
  const auto forever = std::chrono::steady_clock::time_point::max();
  for (;;) {
    int socket = -1;
    if (ReadFrame(ServerFd, buffer, fields, forever, -1, &socket) != TRead::Ok) break;
    if (fields.size() != 1 || fields[0] != MsgFork || socket < 0) {
      if (socket >= 0) ::close(socket);
      break;
    }
    const pid_t pid = ForkWorker(engine, limit, socket);
    const int failure = errno;
    ::close(socket);
    const bool answered = pid > 0 ? WriteFrame(ServerFd, {MsgForked, std::to_string(pid)})
                                  : WriteFrame(ServerFd, {MsgFail, std::strerror(failure)});
    if (!answered) break;
  }
  // It has run no script: nothing of its engine needs shutting down, and the workers go on
  // with the engine's shared memory.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessera::php;
  const bool asTemplate = argc == 4 && std::string_view(argv[3]) == "template";
  if (argc != 2 && argc != 3 && !asTemplate) {
    std::fprintf(stderr,
                 "usage: phpworker MODULE [OUTPUT_LIMIT [template]] (the server starts it with a "
                 "socket on fd 3)\n");
    return 2;
  }
  // The module stays loaded for the process's life; the process ends with _exit, so the
  // engine's own exit handlers never run over a half-shut engine. Global, so that the engine's
  // extension libraries find the engine's symbols.
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  TEngine engine;
  if (module) {
    engine.Start = reinterpret_cast<phpengine_start_fn>(::dlsym(module, "phpengine_start"));
    engine.Run = reinterpret_cast<phpengine_run_fn>(::dlsym(module, "phpengine_run"));
    engine.RunHttp = reinterpret_cast<phpengine_run_http_fn>(::dlsym(module, "phpengine_run_http"));
    engine.Stop = reinterpret_cast<phpengine_stop_fn>(::dlsym(module, "phpengine_stop"));
    engine.LastError = reinterpret_cast<phpengine_last_error_fn>(::dlsym(module, "phpengine_last_error"));
  }
  if (!engine.Start || !engine.Run || !engine.Stop || !engine.RunHttp) {
    const char* why = ::dlerror();
    WriteFrame(ServerFd, {MsgFail, why ? why : "not an engine module"});
    ::_exit(1);
  }
  char error[256] = "";
  if (engine.Start(error, sizeof error) != 0) {
    WriteFrame(ServerFd, {MsgFail, error});
    ::_exit(1);
  }
  const std::size_t limit = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (asTemplate) MakeWorkers(engine, limit);
  ServeAndEnd(engine, limit);
}
