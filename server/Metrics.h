// The server's counters and their page in the Prometheus text format, served by a listener of
// its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "http/HttpServer.h"
#include "plugins/DbLibraryUnit.h"

namespace tessera {

// Splits a listener's "host:port" ("127.0.0.1:9179", "[::1]:9179"; an empty host is every
// address); false when it is not of that form or the port is not a number up to 65535.
bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port);

// What is read at the moment the page is asked for.
struct TMetricsGauges {
  std::uint64_t ConnectionsOpen = 0;
  std::uint64_t QueueDepth = 0;       // complete requests waiting for a request thread
  std::uint64_t RequestsRunning = 0;  // requests in a request thread
  std::uint64_t ListeningLoops = 0;   // event loops taking new connections
  std::uint64_t PhpWorkersBusy = 0;
  std::uint64_t PhpWorkersReplaced = 0;
  std::uint64_t GatewayProgramsRunning = 0;
  std::uint64_t EventLogLinesDropped = 0;
  std::uint64_t AccessLogLinesDropped = 0;
  std::vector<TDbLibCalls> DatabaseCalls;  // each data library that counts its calls
};

class TMetrics {
 public:
  // The upper bounds, in seconds, of the latency histogram's buckets (the last is +Inf).
  static constexpr std::array<double, 11> Bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

  // Called for every answered request, from any thread.
  void Count(const THttpExchangeRecord& record);
  // The page: counters since the program started, and `gauges`.
  std::string Text(const TMetricsGauges& gauges) const;

 private:
  std::array<std::atomic<std::uint64_t>, 5> byClass_{};  // 1xx .. 5xx
  std::array<std::atomic<std::uint64_t>, Bounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> micros_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace tessera
