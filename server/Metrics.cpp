// Counting answered requests and writing the metrics page.
#include "server/Metrics.h"

#include <charconv>
#include <cstdio>

namespace tessera {

// Counts each answered request into atomic counters and renders them as a Prometheus text page,
// with a separate parser for listener addresses. Request threads add to the counters through Count
// without a lock. Text reads those counters one by one while requests go on, so a page is no exact
// snapshot across its metrics. Values that are not counted here arrive in the gauges argument and
// are printed as given. The small helpers in between fix the layout of header lines, samples and
// labels.
bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  // The last colon is the separator, because an IPv6 host has colons of its own: "[::1]:9179"
  // gives host "::1" and port 9179.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string digits = text.substr(colon + 1);
  unsigned long n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // to refuse "80x"; a sign or a blank in front is refused too. On this failure `host` has already
  // been written while `port` is untouched.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || n > 65535) return false;
  port = static_cast<std::uint16_t>(n);
  return true;
}

void TMetrics::Count(const THttpExchangeRecord& r) {
  int cls = r.Status / 100;
  // A status outside 100 to 599 adds to no class but still counts below, so the classes can sum to
  // less than the histogram's count.
  if (cls >= 1 && cls <= 5) byClass_[static_cast<std::size_t>(cls - 1)].fetch_add(1, std::memory_order_relaxed);
  // The duration is counted in microseconds.
  double seconds = static_cast<double>(r.Duration.count()) / 1e6;
  // Finds the first bound not below the duration, so a bound belongs to its own bucket. 30000
  // microseconds are 0.03 s, which passes 0.005, 0.01 and 0.025 and stops at index 3 (0.05). Above
  // 10 s the index becomes Bounds.size(), the extra +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < Bounds.size() && seconds > Bounds[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  micros_.fetch_add(static_cast<std::uint64_t>(r.Duration.count()), std::memory_order_relaxed);
  bytes_.fetch_add(r.Bytes, std::memory_order_relaxed);
}

namespace {
void Metric(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}
// `series` is the metric name together with its labels, if it has them.
void Value(std::string& out, const std::string& series, std::uint64_t value) {
  out += series + ' ' + std::to_string(value) + '\n';
}
// A label value: backslash, double quote and line feed escaped as the text format asks.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}
std::string Bound(double b) {
  char text[32];
  // %g drops trailing zeros, giving "0.005" and "10" where std::to_string would give "0.005000"
  // and "10.000000".
  std::snprintf(text, sizeof text, "%g", b);
  return text;
}
}  // namespace

std::string TMetrics::Text(const TMetricsGauges& g) const {
  std::string out;
  Metric(out, "tessera_requests_total", "counter", "Requests answered, by status class.");
  for (std::size_t i = 0; i < byClass_.size(); ++i)
    Value(out, "tessera_requests_total{class=\"" + std::to_string(i + 1) + "xx\"}", byClass_[i].load());
  Metric(out, "tessera_request_duration_seconds", "histogram",
         "Time from the start of a request to the end of its reply.");
  // Each request was counted in one bucket only, while the format wants every `le` to include the
  // smaller ones: stored counts 2, 1, 0 are written as 2, 3, 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    cumulative += buckets_[i].load();
    std::string le = i < Bounds.size() ? Bound(Bounds[i]) : "+Inf";
    Value(out, "tessera_request_duration_seconds_bucket{le=\"" + le + "\"}", cumulative);
  }
  char sum[64];
  std::snprintf(sum, sizeof sum, "%.6f", static_cast<double>(micros_.load()) / 1e6);
  out += std::string("tessera_request_duration_seconds_sum ") + sum + '\n';
  // The running total is reused so that the count equals the +Inf bucket even when requests finish
  // while the page is being written.
  Value(out, "tessera_request_duration_seconds_count", cumulative);
  Metric(out, "tessera_response_bytes_total", "counter", "Body bytes of the replies sent.");
  Value(out, "tessera_response_bytes_total", bytes_.load());
  struct {
    const char* Name;
    const char* Type;
    const char* Help;
    std::uint64_t Value;
  } const rows[] = {
      {"tessera_connections_open", "gauge", "Open client connections.", g.ConnectionsOpen},
      {"tessera_request_queue_depth", "gauge", "Complete requests waiting for a request thread.", g.QueueDepth},
      {"tessera_requests_running", "gauge", "Requests being handled.", g.RequestsRunning},
      {"tessera_listening_loops", "gauge", "Event loops taking new connections.", g.ListeningLoops},
      {"tessera_php_workers_busy", "gauge", "PHP engine workers running a script.", g.PhpWorkersBusy},
      {"tessera_php_workers_replaced_total", "counter", "PHP engine workers ended and replaced.",
       g.PhpWorkersReplaced},
      {"tessera_gateway_programs_running", "gauge", "Gateway programs and external PHP runs in progress.",
       g.GatewayProgramsRunning},
      {"tessera_event_log_lines_dropped_total", "counter",
       "Event-log lines not written to the output because it did not keep up.", g.EventLogLinesDropped},
      {"tessera_access_log_lines_dropped_total", "counter",
       "Access log lines lost because the file did not keep up.", g.AccessLogLinesDropped},
  };
  for (const auto& row : rows) {
    Metric(out, row.Name, row.Type, row.Help);
    Value(out, row.Name, row.Value);
  }
  // By library: a data library that keeps no counts is left out.
  Metric(out, "tessera_database_calls_total", "counter", "Calls of the data libraries, by library.");
  for (const auto& lib : g.DatabaseCalls)
    Value(out, "tessera_database_calls_total{library=\"" + LabelValue(lib.Name) + "\"}", lib.Calls);
  Metric(out, "tessera_database_errors_total", "counter",
         "Calls of the data libraries that met a database error, by library.");
  // A second pass over the libraries, because the format keeps all samples of one metric together
  // under its header.
  for (const auto& lib : g.DatabaseCalls)
    Value(out, "tessera_database_errors_total{library=\"" + LabelValue(lib.Name) + "\"}", lib.Errors);
  return out;
}

}  // namespace tessera
