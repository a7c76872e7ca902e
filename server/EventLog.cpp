// The event log with its line cap and its optional sink.
#include "server/EventLog.h"

#include <cstdarg>
#include <cstdio>

namespace tessera {

// Add calls the sink under the same lock, so once this returns no thread is still inside the old
// sink.
void TEventLog::SetSink(TSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = std::move(sink);
}

void TEventLog::Add(const std::string& line, bool request) {
  if (!Enabled()) return;
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(line);
  // Each call adds one line, so dropping one is enough to hold the cap.
  if (lines_.size() > MaxLines) lines_.pop_front();
  if (sink_ && (!request || requestLines_.load(std::memory_order_relaxed))) sink_(line);
}

void TEventLog::AddLogLine(const std::string& line) { Add(line, false); }
void TEventLog::AddRequestLine(const std::string& line) { Add(line, true); }

std::string TEventLog::Format(const char* format, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  std::string line;
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    line.assign(small, static_cast<std::size_t>(n));
  } else if (n >= 0) {
    // n leaves out the closing NUL: a text of 512 characters misses the small buffer, is written
    // into 513 bytes and is then trimmed to 512. A negative n skips both branches and gives an
    // empty line.
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, again);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return line;
}

void TEventLog::AddLogLineF(const char* format, ...) {
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  std::string line = Format(format, args);
  va_end(args);
  Add(line, false);
}

void TEventLog::AddRequestLineF(const char* format, ...) {
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  std::string line = Format(format, args);
  va_end(args);
  Add(line, true);
}

std::vector<std::string> TEventLog::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Copied under the lock, so the caller can walk the result while other threads add lines.
  return {lines_.begin(), lines_.end()};
}

}  // namespace tessera
