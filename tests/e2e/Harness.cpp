// The end-to-end harness: a program copy per test, its output lines, and a raw HTTP client.
#include "Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

// Spawns the program from a test's own folder, collects its standard output on a reader thread,
// and speaks raw HTTP over sockets so that tests see the exact bytes of a reply. Start gives the
// child the write end of a pipe and ReadOutput the read end; that thread and the waiting test
// share lines_ and outputEnded_ under lock_, with changed_ announcing news. Wait, which Stop also
// uses, reaps the process and then joins the reader, so the lines are complete after a seen exit.
// Http and HttpFrom use one connection per call, while TClient keeps its connection and holds
// unread bytes in pending_.
extern char** environ;

namespace tessera::e2e {

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  // mkdtemp fills in the X's in place, so the template must be a writable array; path_ takes its
  // own copy before the array goes away.
  char tmpl[] = "/tmp/tessera-e2e-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TTempDir::~TTempDir() {
  // With ec a failed removal is reported there instead of thrown; an exception leaving a
  // destructor would end the whole test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TTempDir::Write(const std::string& relative, const std::string& content, unsigned mode) const {
  fs::path p = fs::path(path_) / relative;
  fs::create_directories(p.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, so a script is complete
  // and no longer open for writing when a server runs it. The chmod after it sets the exact mode
  // whatever the umask is.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
  return p.string();
}

std::string TTempDir::Read(const std::string& relative) const {
  // A file that is missing and one that is empty both read as an empty string.
  std::ifstream in(fs::path(path_) / relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TServer::TServer(std::string programFolder, std::string home)
    : programFolder_(std::move(programFolder)), home_(std::move(home)) {
  fs::create_directories(programFolder_);
  // Start passes home_/run as XDG_RUNTIME_DIR, a folder that is meant for its owner alone, hence
  // mode 0700.
  fs::create_directories(home_ + "/run");
  ::chmod((home_ + "/run").c_str(), 0700);
  fs::path program = fs::path(programFolder_) / "tessera";
  // A program file already in the folder stays, so a second TServer over the same folder runs the
  // same file.
  if (!fs::exists(program))
    fs::copy_file(TESSERA_BINARY_DIR "/tessera", program, fs::copy_options::overwrite_existing);
}

TServer::~TServer() {
  // The order matters: the reader ends only at the end of the pipe, which comes after the program
  // has gone, and destroying a thread that is still joinable would call std::terminate.
  if (pid_ > 0) Stop();
  if (reader_.joinable()) reader_.join();
}

bool TServer::Start(const std::vector<std::string>& args, std::chrono::seconds wait) {
  int ends[2];
  // O_CLOEXEC closes both pipe ends in the child; only the copy that dup2 makes as descriptor 1
  // survives there. It also keeps the ends out of other programs started meanwhile, which would
  // hold the pipe open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  std::string errors = home_ + "/stderr.txt";
  // O_APPEND keeps the errors of earlier runs under the same home when a test starts the program
  // again.
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd3_ >= 0) posix_spawn_file_actions_adddup2(&actions, fd3_, 3);
  // With a launcher its name becomes argp[0] and the program's path one of its arguments; with
  // none the program itself comes first.
  std::vector<std::string> argv = launcher_;
  argv.push_back(programFolder_ + "/tessera");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  // The inherited XDG_ and HOME entries are left out so that the user's own settings cannot reach
  // the program; the ones below point into home_.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "XDG_", 4) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  env.push_back("XDG_RUNTIME_DIR=" + home_ + "/run");
  env.push_back("XDG_CONFIG_HOME=" + home_ + "/config");
  env.push_back("HOME=" + home_);
  env.insert(env.end(), env_.begin(), env_.end());
  std::vector<char*> argp, envp;
  // argp and envp only point into the strings of argv and env, so neither vector may change until
  // the spawn has returned. The null pointers mark the ends of the arrays.
  for (auto& a : argv) argp.push_back(a.data());
  for (auto& e : env) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  // The program runs in its own folder, so relative paths in a test mean the same to both.
  std::string cwd = fs::current_path();
  // The child inherits the working directory, so it is changed for the whole test process during
  // the spawn. programFolder_ and home_ should be absolute, since the paths built from them are
  // resolved after the change.
  fs::current_path(programFolder_);
  int rc = ::posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  fs::current_path(cwd);
  // The write end closed after this must not stay open here: ReadOutput would then never see the
  // end of the output, even after the program had exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    // A failed spawn leaves the pid unspecified; -1 makes Running, Signal, Stop and the destructor
    // treat the program as not running.
    pid_ = -1;
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
    outputEnded_ = false;
  }
  if (reader_.joinable()) reader_.join();
  // The thread gets the read end by value and owns it from here on; ReadOutput closes it.
  reader_ = std::thread([this, fd = ends[0]] { ReadOutput(fd); });
  // The whole line must match. \S* runs up to the last colon before the digits, so "Listening for
  // HTTP connections on [::1]:8080." gives 8080 just as an IPv4 address would.
  static const std::regex listening(R"(^Listening for HTTP connections on \S*:(\d+)\.$)");
  std::unique_lock<std::mutex> guard(lock_);
  // The condition is checked before the first sleep and after each wake-up, with lock_ held, so a
  // line that came before the wait began still counts.
  bool found = changed_.wait_for(guard, wait, [&] {
    for (const auto& line : lines_) {
      std::smatch m;
      if (std::regex_match(line, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return true;
      }
    }
    // Ended output stops the wait at once, so a program that fails early does not cost the full
    // time.
    return outputEnded_;
  });
  return found && port_ != 0;
}

void TServer::ReadOutput(int fd) {
  // A read can end in the middle of a line, and partial carries the rest over: the reads "ab\ncd"
  // and "ef\n" give the lines "ab" and "cdef".
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // The lock is taken only after read has returned, so a silent program never blocks Lines or a
    // waiting test.
    std::lock_guard<std::mutex> guard(lock_);
    while ((nl = partial.find('\n')) != std::string::npos) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> guard(lock_);
  // A last line without a newline is kept too, and is in place before outputEnded_ is set.
  if (!partial.empty()) lines_.push_back(partial);
  outputEnded_ = true;
  changed_.notify_all();
}

int TServer::Wait(std::chrono::seconds wait) {
  // A program that has already been reaped cannot be waited for again, so its remembered status is
  // returned.
  if (pid_ <= 0) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // waitpid has no time limit of its own, so it is polled every 10 ms without blocking.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may be given to another process; clearing it keeps later signals
      // from hitting that one.
      pid_ = -1;
      // An end by signal is told in the shell's way: SIGTERM, 15, gives 143.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The join returns when the pipe's last write end is closed, so Lines then holds all of the
      // output.
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TServer::Signal(int signal) const {
  // The check is needed because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int TServer::Stop(std::chrono::seconds wait) {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, SIGTERM);
  int status = Wait(wait);
  // pid_ is still set only when Wait ran out of time. The second Wait reaps the killed program,
  // and -1 is returned in place of the 137 that it yields.
  if (status == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
    return -1;
  }
  return status;
}

bool TSiteHost::StartSite(const std::vector<std::string>& extraArgs) {
  // Replacing server_ destroys an earlier TServer, whose destructor stops its program if it still
  // runs.
  server_ = std::make_unique<TServer>(dir_.Path() + "/prog", dir_.Path() + "/home");
  std::vector<std::string> args{"--headless", "--root", dir_.Path() + "/site", "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!server_->Start(args)) return false;
  port_ = server_->Port();
  return true;
}

int TSiteHost::StopSite() { return server_ && server_->Running() ? server_->Stop() : 0; }

std::vector<std::string> TServer::Lines() const {
  // The caller gets a copy, which it can go through while the reader thread adds lines.
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

bool TServer::WaitForLine(const std::string& text, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> guard(lock_);
  // Every check searches all lines since Start, so a line printed before the call counts, and a
  // second call for the same text is met by the same line.
  return changed_.wait_for(guard, wait, [&] {
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  });
}

bool MakeTlsFiles(const std::string& certFolder) {
  std::filesystem::create_directories(certFolder);
  // The folder goes into the command unquoted, so its path must hold no spaces or shell
  // characters. The CA's key is unencrypted so that signing asks for nothing, while the server's
  // key carries the pass phrase. The && chain makes one failed step fail the whole.
  std::string cmd =
      "cd " + certFolder + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA "
      "-keyout ca.key -out CAcert.pem && openssl req -newkey rsa:2048 -subj /CN=localhost "
      "-passout pass:phrase -keyout WSSkey.pem -out req.pem && openssl x509 -req -in req.pem "
      "-CA CAcert.pem -CAkey ca.key -CAcreateserial -days 2 -out WSScert.pem";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Http(std::uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error instead of a SIGPIPE, which would end the test program.
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send does not give up the call: the server may have answered before reading
      // everything, and that reply is still read below.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      // The deadline covers the whole reply, and each poll gets only what is left of it, so a
      // server that trickles bytes cannot stretch the wait. What has come by then is returned.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::string Get(std::uint16_t port, const std::string& target, const std::string& extraHeaders) {
  // Each line in extraHeaders must bring its own "\r\n", since only the empty line is added after
  // them. HTTP/1.1 keeps connections open by default, so Http returns once the server closes or
  // the wait is over.
  return Http(port, "GET " + target + " HTTP/1.1\r\nHost: test.local\r\n" + extraHeaders + "\r\n");
}

// The data of a chunked body; `whole` tells whether the last, empty chunk came.
std::string Unchunk(std::string_view body, bool& whole) {
  std::string data;
  whole = false;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return data;
    // For "5\r\nhello\r\n0\r\n\r\n" eol is 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are taken off
    // and the last chunk remains. stoul throws when the line does not start with a hexadecimal
    // number.
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) {
      // Trailers or further bytes after the last chunk leave whole false.
      whole = body.substr(eol) == "\r\n\r\n";
      return data;
    }
    // A chunk that was cut off is dropped entirely, with whole still false.
    if (body.size() < eol + 2 + size + 2) return data;
    data.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

std::string BodyOf(const std::string& reply) {
  std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return std::string();
  // The searched part reaches to end + 2 so that the pattern's closing "\r\n" is also found when
  // this is the last header line.
  if (reply.substr(0, end + 2).find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos)
    return reply.substr(end + 4);
  bool whole = false;
  // whole is not passed on: a body that was cut off gives the chunks that did come.
  return Unchunk(std::string_view(reply).substr(end + 4), whole);
}

std::string StatusOf(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string HeaderOf(const std::string& reply, const std::string& name) {
  // The leading line break keeps the name from matching the tail of a longer one.
  std::size_t at = reply.find("\r\n" + name + ": ");
  // A match behind the empty line is body text, not a header.
  if (at == std::string::npos || at > reply.find("\r\n\r\n")) return {};
  // The 4 stands for the line break before the name and the ": " after it.
  at += name.size() + 4;
  return reply.substr(at, reply.find("\r\n", at) - at);
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port 0, which lets the kernel choose one at bind; getsockname
  // then tells which. Closing the socket frees the number again, so it is not reserved for the
  // caller.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tessera::e2e

namespace tessera::e2e {

std::string WithoutHeaders(const std::string& reply, const std::vector<std::string>& names) {
  std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::string out;
  std::size_t pos = 0;
  while (pos < end) {
    std::size_t eol = reply.find("\r\n", pos);
    std::string line = reply.substr(pos, eol - pos);
    bool drop = false;
    // A name counts only when a colon follows it directly, so "Date" does not drop a line such as
    // "Date-Extra: 1". Case matters.
    for (const auto& name : names)
      if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
        drop = true;
    if (!drop) out += line + "\r\n";
    pos = eol + 2;
  }
  // out already ends with the last kept line's break, so the copy resumes at the second "\r\n" of
  // the empty line.
  return out + reply.substr(end + 2);
}

}  // namespace tessera::e2e

namespace tessera::e2e {

TClient::TClient(std::uint16_t port, const std::string& host) {
  // A colon occurs only in an IPv6 address. The host must be a numeric address, since inet_pton
  // looks up no names.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int ok = -1;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
    ok = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    ok = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (ok != 0) {
    ::close(fd_);
    // With -1 here, Connected is false and sending and reading fail at once.
    fd_ = -1;
  }
}

TClient::~TClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool TClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// Adds the bytes of one recv to pending_. Time running out, a closed connection and an error all
// give false, so callers that must tell them apart poll for themselves.
bool TClient::Fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd pfd{fd_, POLLIN, 0};
  if (fd_ < 0 || left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string TClient::ReadReply(bool head, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t end;
  // pending_ is searched before anything is read, because an earlier read may already have brought
  // this reply. On failure its bytes stay there for a later call.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill(deadline)) return {};
  std::size_t length = 0;
  std::string lower = pending_.substr(0, end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "http/1.1" is 8 characters long, so a 304 status puts " 304 " at index 8; such a reply may
  // name a length but has no body. The 18 below is the length of "\r\ncontent-length: ".
  if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos && !head &&
                                                     lower.find(" 304 ") != 8)
    length = std::stoul(lower.substr(at + 18));
  if (!head && lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // Chunk by chunk up to the empty last one.
    std::size_t at = end + 4;
    for (;;) {
      std::size_t eol;
      while ((eol = pending_.find("\r\n", at)) == std::string::npos)
        if (!Fill(deadline)) return {};
      // For "3\r\nabc\r\n0\r\n\r\n" the first round moves at by 1 + 2 + 3 + 2 = 8 and the last by
      // 5, so length becomes 13. The framing stays in the reply, and BodyOf can remove it.
      const std::size_t size = std::stoul(pending_.substr(at, eol - at), nullptr, 16);
      while (pending_.size() < eol + 2 + size + 2)
        if (!Fill(deadline)) return {};
      at = eol + 2 + size + 2;
      if (size == 0) break;
    }
    length = at - end - 4;
  }
  while (pending_.size() < end + 4 + length)
    if (!Fill(deadline)) return {};
  std::string reply = pending_.substr(0, end + 4 + length);
  // Only this reply is taken out; the start of a following one stays for the next call.
  pending_.erase(0, end + 4 + length);
  return reply;
}

std::string TClient::ReadUntil(const std::string& text, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t at;
  // The search covers all of pending_, so a text split across two reads is found.
  while ((at = pending_.find(text)) == std::string::npos)
    if (!Fill(deadline)) return {};
  std::string out = pending_.substr(0, at + text.size());
  pending_.erase(0, at + text.size());
  return out;
}

std::string TClient::ReadToClose(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    // Fill is not used here because it would not tell a timeout from the end. After a timeout the
    // bytes stay in pending_.
    if (fd_ < 0 || left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, std::string());
}

bool TClient::WaitClosed(std::chrono::milliseconds wait, std::size_t* bytes) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed, too. The bytes read here are only counted, not kept, and are added
    // to *bytes, so the caller sets its start value.
    if (n <= 0) return true;
    if (bytes) *bytes += static_cast<std::size_t>(n);
  }
}

std::string HttpFrom(const std::string& source, std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // Binding before connecting fixes the client address; the port is left 0 for the kernel to
  // choose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[65536];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      // The 10 seconds apply to each wait for data, not to the whole reply as in Http.
      if (::poll(&pfd, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

void TPgServerEnv::SetUp() {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / (prefix_ + "-pg-XXXXXX")).string();
  Dir = ::mkdtemp(tmpl.data());
  // mkdtemp gives access to the owner alone, so it has to be widened.
  fs::permissions(Dir, fs::perms::all);  // the postgres user reaches its folder below
  const int port = FreePort();
  Started = std::system((script_ + " start " + Dir.string() + " " + std::to_string(port)).c_str()) == 0;
  // Conn is filled in even when the start failed, so Started is what tells whether it can be used.
  Conn = "host=127.0.0.1 port=" + std::to_string(port) + " dbname=shop";
}

void TPgServerEnv::TearDown() {
  // The server is stopped before its folder is removed from under it.
  if (Started) std::system((script_ + " stop " + Dir.string()).c_str());
  std::filesystem::remove_all(Dir);
}

}  // namespace tessera::e2e
