// Decoders of zstd, Brotli and gzip bodies for the tests.
#include "Decode.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "Harness.h"

namespace tessera::e2e {

namespace {

// Turns a compressed body back into plain bytes with one function per coding, which Decode picks
// by the exact coding name. All three work alike: grow the string by 65536 bytes, let the library
// write there, cut the string back to what was written, and repeat. The library's state is freed
// before the outcome is judged, so the throw that rejects a cut or damaged body does not leak it.
std::string Zstd(std::string_view body) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  std::string out;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  // Starting at 1 makes an empty body, which never enters the loop, fail the check at the end.
  std::size_t last = 1;
  while (in.pos < in.size) {
    const std::size_t at = out.size();
    out.resize(at + 65536);
    ZSTD_outBuffer to{out.data() + at, 65536, 0};
    last = ZSTD_decompressStream(ctx, &to, &in);
    out.resize(at + to.pos);
    if (ZSTD_isError(last)) break;
  }
  // A frame that ended asks for nothing more.
  ZSTD_freeDCtx(ctx);
  if (ZSTD_isError(last) || last != 0) throw std::runtime_error("no whole zstd frame");
  return out;
}

std::string Brotli(std::string_view body) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  std::size_t inLeft = body.size();
  const std::uint8_t* next = reinterpret_cast<const std::uint8_t*>(body.data());
  BrotliDecoderResult result;
  do {
    const std::size_t at = out.size();
    std::size_t room = 65536;
    out.resize(at + room);
    std::uint8_t* to = reinterpret_cast<std::uint8_t*>(out.data() + at);
    result = BrotliDecoderDecompressStream(state, &inLeft, &next, &room, &to, nullptr);
    // The decoder has lowered room to the bytes it left unused: after 100 written bytes it is
    // 65436, so 100 stay.
    out.resize(out.size() - room);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || inLeft != 0) throw std::runtime_error("no whole brotli stream");
  return out;
}

std::string Gzip(std::string_view body) {
  z_stream z{};
  // 15 is the largest window, and adding 16 accepts the gzip wrapper alone, so a zlib-wrapped body
  // is refused.
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  std::string out;
  int rc;
  do {
    const std::size_t at = out.size();
    out.resize(at + 65536);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    z.avail_out = 65536;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(at + 65536 - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // A cut body ends the loop with Z_BUF_ERROR, and bytes after the first gzip member leave
  // avail_in above 0; both throw.
  if (rc != Z_STREAM_END || z.avail_in != 0) throw std::runtime_error("no whole gzip stream");
  return out;
}

}  // namespace

std::string Decode(std::string_view coding, std::string_view body) {
  if (coding.empty()) return std::string(body);
  if (coding == "zstd") return Zstd(body);
  if (coding == "br") return Brotli(body);
  if (coding == "gzip") return Gzip(body);
  throw std::runtime_error("unknown coding " + std::string(coding));
}

std::string DecodedBody(const std::string& reply) { return Decode(HeaderOf(reply, "Content-Encoding"), BodyOf(reply)); }

}  // namespace tessera::e2e
