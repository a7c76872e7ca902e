// The event log: the operator's record of what the server does, capped at 8000 lines.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tessera {

class TEventLog {
 public:
  static constexpr std::size_t MaxLines = 8000;

  // Receives each line as it is added, in order, under the log's lock (so it must not wait for
  // anything that may itself add a line). The headless program prints; the window queues.
  using TSink = std::function<void(const std::string& line)>;

  // Called at each start and stop of the server: the log switch in force until the next one.
  // Until the first call the log is off.
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

  void SetSink(TSink sink);
  // Whether the lines that each request or connection adds (AddRequestLine) reach the sink;
  // they stay in the log either way. On by default.
  void SetRequestLinesToSink(bool on) { requestLines_.store(on, std::memory_order_relaxed); }

  // Appends one line when the log is on; the oldest line goes once there are more than 8000.
  void AddLogLine(const std::string& line);
  // printf-style form of AddLogLine; formats nothing while the log is off.
  void AddLogLineF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The same for a line about one request or connection, which a busy server adds many times a
  // second; starts, stops and failures use AddLogLine.
  void AddRequestLine(const std::string& line);
  void AddRequestLineF(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::vector<std::string> Lines() const;

 private:
  void Add(const std::string& line, bool request);
  static std::string Format(const char* format, va_list args);

  std::atomic<bool> enabled_{false};
  std::atomic<bool> requestLines_{true};
  mutable std::mutex lock_;
  std::deque<std::string> lines_;
  TSink sink_;
};

}  // namespace tessera
