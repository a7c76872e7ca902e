// Starts the real server program in a temporary program folder and talks raw HTTP to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessera::e2e {

// A temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the folder, creating its folders; `mode` for its permission bits.
  std::string Write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;
  std::string Read(const std::string& relative) const;

 private:
  std::string path_;
};

// One running copy of the program. Its program folder is `programFolder` (the program file is
// copied there); the runtime and config folders lie under `home`, so copies of different tests
// never meet.
class TServer {
 public:
  TServer(std::string programFolder, std::string home);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // For the next Start: run the program through `launcher` (a program that ends by running the
  // rest of its arguments), with `env` added to its environment and `fd3` as its descriptor 3
  // when it is not -1.
  void Through(std::vector<std::string> launcher, std::vector<std::string> env = {}, int fd3 = -1) {
    launcher_ = std::move(launcher);
    env_ = std::move(env);
    fd3_ = fd3;
  }
  // Starts `tessera args...` and waits until it listens (true, Port() set) or ends (false).
  bool Start(const std::vector<std::string>& args, std::chrono::seconds wait = std::chrono::seconds(20));
  std::uint16_t Port() const { return port_; }
  // Sends SIGTERM and returns the exit status (-1 when it had to be killed).
  int Stop(std::chrono::seconds wait = std::chrono::seconds(10));
  // Sends `signal` to the running program.
  void Signal(int signal) const;
  // Waits for the program to end by itself; its exit status, or -1 after `wait`.
  int Wait(std::chrono::seconds wait);
  bool Running() const { return pid_ > 0; }
  // The running program's process, for what /proc tells of it.
  pid_t Pid() const { return pid_; }

  std::vector<std::string> Lines() const;
  // Waits until a printed line contains `text`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

 private:
  void ReadOutput(int fd);
  std::string programFolder_, home_;
  std::vector<std::string> launcher_, env_;
  int fd3_ = -1;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
  std::thread reader_;
};

// A program folder "prog" and a site root "site" in one temporary folder, and the program serving
// the site once StartSite has run: the common part of the end-to-end fixtures, which write their
// files through dir_ first.
class TSiteHost {
 protected:
  // Starts the program headless over "site" on a free port, `extraArgs` after the others; true
  // when it listens (port_ is then set).
  bool StartSite(const std::vector<std::string>& extraArgs = {});
  // Stops the program when it runs; its exit status, 0 when it was not running.
  int StopSite();

  TTempDir dir_;
  std::unique_ptr<TServer> server_;
  std::uint16_t port_ = 0;
};

// Writes a test CA and a certificate for "localhost" signed by it into `certFolder` (created):
// CAcert.pem, WSScert.pem and WSSkey.pem (pass phrase "phrase"), and the CA's key ca.key. True
// when openssl made them.
bool MakeTlsFiles(const std::string& certFolder);

// A loopback port that was free a moment ago (for servers that need the number in advance).
int FreePort();

// A throw-away PostgreSQL server for a whole test program (tests/dbgate/pg-server), as a
// GoogleTest environment: started before the first case, stopped and removed after the last.
class TPgServerEnv : public ::testing::Environment {
 public:
  // `script` is tests/dbgate/pg-server; `prefix` names its temporary folder.
  TPgServerEnv(std::string script, std::string prefix) : script_(std::move(script)), prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path Dir;
  bool Started = false;
  std::string Conn;  // its database "shop": "host=127.0.0.1 port=N dbname=shop"

 private:
  std::string script_, prefix_;
};

// Connects to 127.0.0.1:port, sends `request` and returns everything the server sends until it
// closes the connection (or `wait` passes).
std::string Http(std::uint16_t port, const std::string& request,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(10000));
// Like Http, but from the loopback address `source` (127.0.0.2, ...), so that the server sees
// another client address.
std::string HttpFrom(const std::string& source, std::uint16_t port, const std::string& request);
// One client connection kept open across requests, over IPv4 or IPv6 loopback.
class TClient {
 public:
  // Connects to `host` ("127.0.0.1", "::1") on `port`; Connected() tells whether it worked.
  explicit TClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~TClient();
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // One whole reply: the head and a body of its Content-Length or its chunks (none after HEAD
  // or for 304).
  // Empty when the connection ends or `wait` passes first.
  std::string ReadReply(bool head = false, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // What has come up to and including the first `text`, once it has come; empty when the
  // connection ends or `wait` passes first.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // Everything the server sends until it ends the connection; empty when `wait` passes first.
  std::string ReadToClose(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  // True when the server ends the connection within `wait`; what it sends before is counted
  // into `bytes` when given.
  bool WaitClosed(std::chrono::milliseconds wait, std::size_t* bytes = nullptr);

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string pending_;
};

// A GET request with a Host header.
std::string Get(std::uint16_t port, const std::string& target, const std::string& extraHeaders = "");
// The data of a chunked body; `whole` tells whether the last, empty chunk came.
std::string Unchunk(std::string_view body, bool& whole);
// The part after the empty line; a chunked one without its chunk framing.
std::string BodyOf(const std::string& reply);
// The status line.
std::string StatusOf(const std::string& reply);
// The value of the reply's first header line of that name (written as the server writes it);
// empty when there is none.
std::string HeaderOf(const std::string& reply, const std::string& name);
// The reply without the header lines of those names (values that change from run to run).
std::string WithoutHeaders(const std::string& reply, const std::vector<std::string>& names);

}  // namespace tessera::e2e
