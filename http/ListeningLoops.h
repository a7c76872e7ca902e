// The listening loops of the server: the event loops, one a thread, each accepting on its copy
// of the one listening socket, and the plan of how many of them take new connections. Internal
// to the HTTP layer: HttpServer.cpp starts and stops them, ListeningLoops.cpp accepts.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/Connection.h"
#include "http/HttpServer.h"
#include "http/ListenPlan.h"
#include "http/LoopSockets.h"

namespace tessera {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using loop_sockets::TListenSocket;
using namespace http_detail;

// The event loops: one a thread, each with its own acceptor on a copy of the one listening
// socket, so that a connection stays on the thread that accepted it and no loop has to wake
// another.
struct THttpServer::TImpl {
  struct TLoop {
    std::shared_ptr<asio::io_context> Io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
    std::unique_ptr<TListenSocket> Listener;
    bool Drained = false;  // the loop's last accept found no connection queued
    std::unique_ptr<TLoopFiles> Files;
    clockid_t CpuClock{};  // of the loop's thread
    std::int64_t CpuNs = 0;  // its CPU time at the last check of the load
    std::unique_ptr<asio::steady_timer> RetryTimer;
    tcp Protocol = tcp::v4();  // of the listening socket and the connections it gives
  };
  THttpEvents Events;
  const TMimeTable& Mime;
  TSessionLookup Sessions;
  TTrustedProxies Proxies;
  std::shared_ptr<TShared> Shared;
  std::vector<TLoop> Loops;
  std::vector<std::shared_ptr<TRequestPool>> Pools;  // the request pool, then the lanes
  std::vector<std::thread> IoThreads;
  std::uint16_t BoundPort = 0;
  std::mutex AcceptLock;  // an accept and the connection's place under the limit, as one step
  std::atomic<std::int64_t> LastCapReport{0};  // steady clock, in milliseconds
  int PassedSocket = -1;
  // With the loops on copies of one socket: how many of them take new connections, looked at
  // on a timer of the first loop.
  std::optional<TListenPlan> Plan;
  std::unique_ptr<asio::steady_timer> PlanTimer;
  std::chrono::steady_clock::time_point LastCheck;
  std::atomic<std::size_t> Listening{0};  // loops taking new connections (read from any thread)

  TImpl(THttpEvents e, const TMimeTable& m) : Events(std::move(e)), Mime(m) {}

  // Listens on one socket, with a copy of it for each loop; a connection wakes one idle loop
  // where the reactor allows it, else every idle loop that takes connections.
  void Listen(std::vector<TLoop>& loops, const tcp::endpoint& endpoint, bool dualStack);
  // Gives the loops after the first a copy of the first loop's listening socket, each in its
  // poll set exclusively with `exclusive`; the loops past the plan's first ones are set aside.
  static void CopyListener(std::vector<TLoop>& loops, tcp protocol, bool exclusive);
  // Waits until the loop's listening socket has connections queued, then takes them.
  void Accept(TLoop& loop);
  void AcceptReady(TLoop& loop);
  // Whether the plan may let the loops in and out: they share a socket that each can stop
  // taking connections from.
  static bool Plannable(const std::vector<TLoop>& loops);
  // Starts the plan of the listening loops, once the loops run (where they are Plannable).
  void StartPlan();
  // Measures the listening loops' load and lets loops join or leave as the plan says.
  void CheckLoad();
  void ScheduleCheck(std::chrono::milliseconds after);
};

}  // namespace tessera
