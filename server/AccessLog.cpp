// Formatting the access log line of one exchange.
#include "server/AccessLog.h"

#include <cstdio>
#include <ctime>

namespace tessera {

namespace {

// A field as log tools read it: "-" when empty, else its bytes with what could end or fake a
// field escaped.
void AppendField(std::string& out, const std::string& text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// "[10/Oct/2000:13:55:36 +0200]" in local time; the month names never follow the locale.
std::string TimeField(std::chrono::system_clock::time_point when) {
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
                Months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                sign, offset / 60, offset % 60);
  return text;
}

}  // namespace

std::string FormatAccessLine(const THttpExchangeRecord& r) {
  std::string line;
  line.reserve(160 + r.RequestLine.size() + r.Agent.size() + r.Referrer.size());
  AppendField(line, r.Peer);
  line += " - ";
  AppendField(line, r.User);
  line += ' ';
  line += TimeField(r.Received);
  line += " \"";
  AppendField(line, r.RequestLine);
  line += "\" ";
  line += std::to_string(r.Status);
  line += ' ';
  line += r.Bytes > 0 ? std::to_string(r.Bytes) : "-";
  line += " \"";
  AppendField(line, r.Referrer);
  line += "\" \"";
  AppendField(line, r.Agent);
  line += "\" ";
  line += std::to_string(r.Duration.count());
  return line;
}

}  // namespace tessera
