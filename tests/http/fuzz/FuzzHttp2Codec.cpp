// Fuzzes the HTTP/2 codec with what a client sends after its preface: frames of any kind, order
// and content. Every request that reaches the connection must be whole and within the limits,
// and is answered at once, so that replies, flow control and resets are exercised too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/Http2Codec.h"

namespace {

using namespace tessera;
using namespace tessera::http_detail;

struct TAnswering final : TH2Codec::THost {
  TH2Codec* Codec = nullptr;
  std::size_t HeaderLimit = 0;
  void OnRequest(const TH2StreamPtr& stream) override {
    const THttpRequest& rq = stream->Request;
    if (rq.Method != "GET" && rq.Method != "POST" && rq.Method != "HEAD") __builtin_trap();
    if (rq.Document.find_first_of("?#") != std::string::npos) __builtin_trap();
    if (stream->HeaderBytes > HeaderLimit) __builtin_trap();
    stream->Reply.ContentText = "answer to " + rq.Document;
    if (rq.Document.size() % 2) stream->Reply.Headers.emplace_back("Connection", "close");  // dropped
    Codec->Submit(*stream);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TShared shared;
  shared.Limits.HeaderBytes = 2048;
  shared.Limits.BodyBytes = 4096;
  shared.Limits.Http2ResetBudget = 20;
  shared.Limits.Http2ControlBudget = 50;
  TAnswering host;
  host.HeaderLimit = shared.Limits.HeaderBytes;
  auto codec = MakeHttp2Codec(shared, host, "192.0.2.1", 4000, true);
  host.Codec = codec.get();
  auto now = TClock::now();
  if (!codec->Open(now)) return 0;
  static constexpr char Preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (!codec->Receive(Preface, sizeof Preface - 1)) __builtin_trap();
  std::string out;
  // In pieces of a size the input's first byte gives, as reads would bring them.
  const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
  for (std::size_t at = size > 0 ? 1 : 0; at < size; at += piece) {
    if (!codec->Receive(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at))) break;
    out.clear();
    if (!codec->Produce(out, 1 << 16)) break;
    now += std::chrono::milliseconds(300);
    if (!codec->Check(now, false, now) || !codec->Alive()) break;
  }
  codec->CloseAll();
  return 0;
}
