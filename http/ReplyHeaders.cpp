// The header lines added to every reply.
#include "http/ReplyHeaders.h"

#include "parser/ParserData.h"

namespace tessera {

// Prepares the extra header lines once and picks among them for each reply. The constructor fills
// four sets, by kind of reply and by TLS, each as name and value pairs and as joined text.
// LinesFor returns the joined text as it stands, unless the reply names one of the headers itself;
// then FieldsFor filters the pairs into a fresh text.
bool ReplyNames(const THttpReply& reply, std::string_view name) {
  for (const auto& header : reply.Headers)
    if (SameTextCp1251(header.first, name)) return true;
  return false;
}

TReplyHeaderRules::TReplyHeaderRules(int hstsSeconds, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, std::string>> own;
  for (const std::string& line : extra) {
    // Only the first colon splits, so "X-A: b:c" gives the value "b:c".
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.find_first_of("\r\n") != std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) continue;
    own.emplace_back(std::move(name), std::move(value));
  }
  for (int document = 0; document < 2; ++document) {
    for (int tls = 0; tls < 2; ++tls) {
      auto& lines = lines_[document][tls];
      lines.emplace_back("X-Content-Type-Options", "nosniff");
      if (document) {
        lines.emplace_back("X-Frame-Options", "SAMEORIGIN");
        lines.emplace_back("Referrer-Policy", "strict-origin-when-cross-origin");
      }
      if (tls && hstsSeconds > 0)
        lines.emplace_back("Strict-Transport-Security", "max-age=" + std::to_string(hstsSeconds));
      // A name already in the set has its value replaced in place, so no name is sent twice: of
      // "X-A: 1" and a later "X-A: 2" only the second stays.
      for (const auto& line : own) {
        bool known = false;
        for (auto& have : lines)
          if (SameTextCp1251(have.first, line.first)) {
            have.second = line.second;  // the operator's value of a line of ours
            known = true;
          }
        if (!known) lines.push_back(line);
      }
      for (const auto& [name, value] : lines) joined_[document][tls] += name + ": " + value + "\r\n";
    }
  }
}

std::string_view TReplyHeaderRules::LinesFor(const THttpReply& reply, bool tls) const {
  const int document = reply.Sent ? 0 : 1, secure = tls ? 1 : 0;
  const auto& lines = lines_[document][secure];
  // Most replies have no header of the same name: the lines made once serve.
  bool clash = false;
  for (const auto& line : lines) clash = clash || ReplyNames(reply, line.first);
  if (!clash) return joined_[document][secure];
  // The returned view needs text that outlives the call, and one buffer per thread keeps threads
  // that share these rules from overwriting each other's lines.
  thread_local std::string picked;
  picked.clear();
  FieldsFor(reply, tls, [](const std::string& name, const std::string& value) {
    picked.append(name).append(": ").append(value).append("\r\n");
  });
  return picked;
}

}  // namespace tessera
