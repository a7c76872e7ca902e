// The header lines that every reply carries besides its own, for the browser's safety and by the
// operator's wish: no guessing of content types, no framing by other sites and no full referrers
// for the documents the server builds, HSTS over TLS, and the operator's extra lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/HttpTypes.h"

namespace tessera {

// Whether the reply's own headers hold one named `name` (letter case ignored).
bool ReplyNames(const THttpReply& reply, std::string_view name);

class TReplyHeaderRules {
 public:
  // HstsSeconds 0: no Strict-Transport-Security. Extra: "Name: value" lines (Http_ExtraHeaders);
  // a line with no name, no ":" or a line break in it is left out.
  TReplyHeaderRules(int hstsSeconds = 0, const std::vector<std::string>& extra = {});

  // Called as a reply's head is written: the lines (each ending in CR LF) to add to it. A file
  // sent as it is gets X-Content-Type-Options and the extra lines; every other reply (pages,
  // programs' output, the server's own pages and refusals) also X-Frame-Options and
  // Referrer-Policy; over TLS also Strict-Transport-Security. A line whose name the reply's own
  // headers hold already (a program's or script's) is left out: theirs wins. Valid until the
  // next call on this thread.
  std::string_view LinesFor(const THttpReply& reply, bool tls) const;
  // The same lines as name and value, for a protocol that sends header fields (HTTP/2): `add`
  // is called with each.
  template <typename TAdd>
  void FieldsFor(const THttpReply& reply, bool tls, const TAdd& add) const {
    for (const auto& line : lines_[reply.Sent ? 0 : 1][tls ? 1 : 0])
      if (!ReplyNames(reply, line.first)) add(line.first, line.second);
  }

 private:
  std::vector<std::pair<std::string, std::string>> lines_[2][2];  // [document][tls]
  std::string joined_[2][2];
};

}  // namespace tessera
