// Drives the HTTP/1.1 codec as its connection does, with bytes that come in pieces of a given
// size, and tells in one line each what became of every request. Shared by the codec's test
// and its fuzz target.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/Http1Codec.h"

namespace tessera::fuzz {

using http_detail::THttp1Codec;

inline std::string DescribeFailure(const THttp1Codec::TFailure& failure) {
  switch (failure.Kind) {
    case THttp1Codec::TFailure::TKind::Refuse: return "refuse " + std::to_string(failure.Status);
    case THttp1Codec::TFailure::TKind::Close: return "close";
    case THttp1Codec::TFailure::TKind::Again: return "again";
    case THttp1Codec::TFailure::TKind::Http2: return "http2";
  }
  return {};
}

// What one taken request says: method, document, query, body, host, keep-alive, HEAD.
inline std::string DescribeRequest(const THttpRequest& rq, const THttp1Codec& codec) {
  return rq.Method + " " + rq.Document + " q=" + rq.Query + " body=" + rq.Body + " host=" + rq.Host +
         (codec.KeepAlive() ? " keep" : " close") + (codec.HeadOnly() ? " head" : "");
}

// `check` is called with each request taken (the record and the codec), for a caller's own
// invariants. The lines end with what stopped the run: a refusal, a close, or the end of the
// bytes ("more" when some were left unparsed).
template <typename TCheck>
std::vector<std::string> Drive(std::string_view bytes, std::size_t piece, const THttpLimits& limits, bool tls,
                               const TCheck& check) {
  THttp1Codec codec(limits, tls);
  TTrustedProxies proxies;
  THttp1Codec::TBuffer buffer;
  std::vector<std::string> lines;
  std::size_t at = 0;
  bool inBody = false;
  codec.Begin();
  for (;;) {
    THttp1Codec::error_code ec;
    const THttp1Codec::TParsed parsed = codec.Put(buffer, ec);
    if (parsed == THttp1Codec::TParsed::More) {
      if (at == bytes.size()) {
        lines.push_back(buffer.size() > 0 || inBody ? "more" : "end");
        return lines;
      }
      const std::size_t n = std::min(piece, bytes.size() - at);
      std::memcpy(buffer.prepare(n).data(), bytes.data() + at, n);
      buffer.commit(n);
      at += n;
      continue;
    }
    if (parsed == THttp1Codec::TParsed::Failed) {
      const THttp1Codec::TFailure failure = codec.Judge(ec, false, !inBody, buffer);
      lines.push_back(DescribeFailure(failure));
      if (failure.Kind != THttp1Codec::TFailure::TKind::Again) return lines;
      codec.Begin();
      inBody = false;
      continue;
    }
    if (parsed == THttp1Codec::TParsed::Header && !codec.Whole()) {
      codec.StartBody();
      inBody = true;
      continue;
    }
    THttpRequest rq;
    THttpExchangeRecord record;
    const THttp1Codec::TTaken taken = codec.Take(rq, record, proxies, "192.0.2.7", 4321);
    if (taken.Kind == THttp1Codec::TTaken::TKind::Refuse) {
      lines.push_back(std::string("refuse 400 ") + taken.Why);
      return lines;
    }
    if (taken.Kind == THttp1Codec::TTaken::TKind::Close) {
      lines.push_back("close");
      return lines;
    }
    check(rq, codec);
    lines.push_back(DescribeRequest(rq, codec));
    codec.Begin();
    inBody = false;
  }
}

}  // namespace tessera::fuzz
