// Content codings: negotiation, compressors over libzstd, libbrotli and zlib, siblings.
#include "http/Compression.h"

#include <brotli/encode.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "http/StreamReply.h"
#include "parser/ParserData.h"

namespace tessera {

std::string_view CodingName(TCoding coding) {
  switch (coding) {
    case TCoding::Zstd: return "zstd";
    case TCoding::Brotli: return "br";
    case TCoding::Gzip: return "gzip";
    case TCoding::Identity: break;
  }
  return {};
}

std::string_view SiblingEnding(TCoding coding) {
  switch (coding) {
    case TCoding::Zstd: return ".zst";
    case TCoding::Brotli: return ".br";
    case TCoding::Gzip: return ".gz";
    case TCoding::Identity: break;
  }
  return {};
}

namespace {

constexpr std::array<TCoding, 3> ServerOrder = {TCoding::Zstd, TCoding::Brotli, TCoding::Gzip};

// A q-value in thousandths; -1 when it is no q-value.
int QValue(std::string_view text) {
  text = TrimView(text);
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
  int whole = text[0] - '0';
  int thousandths = 0;
  if (text.size() > 1) {
    if (text[1] != '.' || text.size() > 5) return -1;
    int scale = 100;
    for (char c : text.substr(2)) {
      if (c < '0' || c > '9') return -1;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  const int q = whole * 1000 + thousandths;
  return q > 1000 ? -1 : q;
}

}  // namespace

TAcceptedCodings AcceptedCodings(std::string_view acceptEncoding) {
  // The q-value of each coding the header names, and of "*"; -1: not named.
  std::array<int, 3> named{-1, -1, -1};
  int any = -1;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view token = TrimView(element.substr(0, semicolon));
    int q = 1000;
    // Parameters other than q are ignored; a q that is no number refuses nothing but itself.
    for (std::string_view params = semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
         !params.empty();) {
      const std::size_t next = params.find(';');
      const std::string_view param = TrimView(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && TrimView(param.substr(1)).starts_with('='))
        q = QValue(TrimView(param.substr(1)).substr(1));
    }
    if (q < 0) continue;
    if (token == "*") {
      any = q;
      continue;
    }
    for (std::size_t i = 0; i < ServerOrder.size(); ++i) {
      const TCoding coding = ServerOrder[i];
      if (SameAscii(token, CodingName(coding)) || (coding == TCoding::Gzip && SameAscii(token, "x-gzip")))
        named[i] = q;
    }
  }
  TAcceptedCodings accepted;
  std::array<int, 3> q{};
  for (std::size_t i = 0; i < ServerOrder.size(); ++i) q[i] = named[i] >= 0 ? named[i] : any;
  // Highest q first; the server's order among equals (a stable pick of three).
  for (std::size_t round = 0; round < ServerOrder.size(); ++round) {
    int best = 0;
    std::size_t at = ServerOrder.size();
    for (std::size_t i = 0; i < ServerOrder.size(); ++i)
      if (q[i] > best) {
        best = q[i];
        at = i;
      }
    if (at == ServerOrder.size()) break;
    accepted.Codings[accepted.Count++] = ServerOrder[at];
    q[at] = -1;
  }
  return accepted;
}

bool CompressibleType(std::string_view contentType, const TCompression& settings) {
  const std::string_view type = TrimView(contentType.substr(0, contentType.find(';')));
  for (const std::string& entry : settings.Types) {
    const std::string_view want = TrimView(entry);
    if (want.ends_with("/*") ? type.size() > want.size() - 1 && SameAscii(type.substr(0, want.size() - 1), want.substr(0, want.size() - 1))
                             : SameAscii(type, want))
      return true;
  }
  return false;
}

namespace {

enum class TOp { Process, Flush, Finish };

// A compressor of one library: Run takes a piece and an operation; a stream's pieces are flushed.
class TCoder : public TStreamCompressor {
 public:
  void Push(std::string_view piece, std::string& out) override { Run(piece, out, TOp::Flush); }
  void Finish(std::string& out) override { Run({}, out, TOp::Finish); }
  virtual void Run(std::string_view piece, std::string& out, TOp op) = 0;
};

class TZstdCompressor final : public TCoder {
 public:
  TZstdCompressor() : ctx_(ZSTD_createCCtx()) {
    if (!ctx_) throw std::bad_alloc();
    ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, 3);
  }
  ~TZstdCompressor() override { ZSTD_freeCCtx(ctx_); }
  void Run(std::string_view piece, std::string& out, TOp op) override {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    const ZSTD_EndDirective mode = op == TOp::Finish ? ZSTD_e_end : op == TOp::Flush ? ZSTD_e_flush : ZSTD_e_continue;
    for (;;) {
      const std::size_t at = out.size();
      out.resize(at + ZSTD_CStreamOutSize());
      ZSTD_outBuffer buffer{out.data() + at, out.size() - at, 0};
      const std::size_t left = ZSTD_compressStream2(ctx_, &buffer, &in, mode);
      out.resize(at + buffer.pos);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      if (mode == ZSTD_e_continue ? in.pos == in.size : left == 0) return;
    }
  }

 private:
  ZSTD_CCtx* ctx_;
};

class TBrotliCompressor final : public TCoder {
 public:
  TBrotliCompressor() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!state_) throw std::bad_alloc();
    // A quality for replies made on the fly: the highest ones cost a hundred times more.
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 5);
  }
  ~TBrotliCompressor() override { BrotliEncoderDestroyInstance(state_); }
  void Run(std::string_view piece, std::string& out, TOp op) override {
    const BrotliEncoderOperation mode = op == TOp::Finish  ? BROTLI_OPERATION_FINISH
                                        : op == TOp::Flush ? BROTLI_OPERATION_FLUSH
                                                           : BROTLI_OPERATION_PROCESS;
    std::size_t inLeft = piece.size();
    const std::uint8_t* next = reinterpret_cast<const std::uint8_t*>(piece.data());
    for (;;) {
      const std::size_t at = out.size();
      std::size_t room = 64 * 1024;
      out.resize(at + room);
      std::uint8_t* to = reinterpret_cast<std::uint8_t*>(out.data() + at);
      if (!BrotliEncoderCompressStream(state_, mode, &inLeft, &next, &room, &to, nullptr))
        throw std::runtime_error("brotli compression failed");
      out.resize(out.size() - room);
      const bool done = op == TOp::Finish ? BrotliEncoderIsFinished(state_) != 0
                                          : inLeft == 0 && !BrotliEncoderHasMoreOutput(state_);
      if (done) return;
    }
  }

 private:
  BrotliEncoderState* state_;
};

class TGzipCompressor final : public TCoder {
 public:
  TGzipCompressor() {
    // 16 over the window bits: the gzip wrapper, not zlib's.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  }
  ~TGzipCompressor() override { deflateEnd(&z_); }
  void Run(std::string_view piece, std::string& out, TOp op) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z_.avail_in = static_cast<uInt>(piece.size());
    const int flush = op == TOp::Finish ? Z_FINISH : op == TOp::Flush ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    for (;;) {
      const std::size_t at = out.size();
      const std::size_t room = 64 * 1024;
      out.resize(at + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip compression failed");
      if (op == TOp::Finish ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return;
    }
  }

 private:
  z_stream z_{};
};

}  // namespace

namespace {
std::unique_ptr<TCoder> MakeCoder(TCoding coding) {
  switch (coding) {
    case TCoding::Zstd: return std::make_unique<TZstdCompressor>();
    case TCoding::Brotli: return std::make_unique<TBrotliCompressor>();
    case TCoding::Gzip: return std::make_unique<TGzipCompressor>();
    case TCoding::Identity: break;
  }
  return nullptr;
}
}  // namespace

std::unique_ptr<TStreamCompressor> MakeStreamCompressor(TCoding coding) { return MakeCoder(coding); }

namespace {

// A whole body in zstd with the given context, its parameters set here.
std::string ZstdWhole(ZSTD_CCtx* ctx, std::string_view body) {
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 3);
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t size = ZSTD_compress2(ctx, out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

struct TZstdFree {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

}  // namespace

std::string CompressZstdFresh(std::string_view body) {
  const std::unique_ptr<ZSTD_CCtx, TZstdFree> ctx(ZSTD_createCCtx());
  if (!ctx) throw std::bad_alloc();
  return ZstdWhole(ctx.get(), body);
}

// SPEED: making a zstd context cost four times what compressing a page of rows costs: each
// thread keeps one for whole bodies, reset between them. CompressZstdFresh is the plain twin;
// CompressionTest compares the two byte for byte.
std::string CompressZstdKept(std::string_view body) {
  thread_local std::unique_ptr<ZSTD_CCtx, TZstdFree> kept(ZSTD_createCCtx());
  if (!kept) return CompressZstdFresh(body);
  ZSTD_CCtx_reset(kept.get(), ZSTD_reset_session_and_parameters);
  return ZstdWhole(kept.get(), body);
}

std::string Compress(TCoding coding, std::string_view body) {
  if (coding == TCoding::Zstd) return CompressZstdKept(body);
  std::unique_ptr<TCoder> coder = MakeCoder(coding);
  if (!coder) return std::string(body);
  std::string out;
  out.reserve(body.size() / 3 + 64);
  // (Fed whole, without the flushes of a stream: they would cost ratio for nothing.)
  coder->Run(body, out, TOp::Process);
  coder->Finish(out);
  return out;
}

std::string CodedETag(std::string_view etag, TCoding coding) {
  if (coding == TCoding::Identity || !etag.ends_with('"') || etag.size() < 2) return std::string(etag);
  std::string tag(etag.substr(0, etag.size() - 1));
  tag.append(1, '-').append(CodingName(coding)).append(1, '"');
  return tag;
}

namespace {

bool HasHeader(const THttpReply& reply, std::string_view name) {
  for (const auto& [n, v] : reply.Headers)
    if (SameAscii(n, name)) return true;
  return false;
}

// The coding of a reply about to go out, with its Vary set whenever its type would be compressed.
TCoding ChooseReplyCoding(THttpReply& reply, std::string_view acceptEncoding, const TCompression& settings,
                          std::uint64_t size) {
  const int status = reply.AuthRealm.empty() ? reply.Status : 401;
  if (!settings.On || status == 204 || status == 206 || status == 304 || size < settings.MinBytes ||
      HasHeader(reply, "Content-Encoding") || !CompressibleType(reply.ContentType, settings))
    return TCoding::Identity;
  reply.Headers.emplace_back("Vary", "Accept-Encoding");
  return AcceptedCodings(acceptEncoding).Best();
}

// Says in the reply's headers that its body is in the coding: Content-Encoding, a coded tag.
void NameCoding(THttpReply& reply, TCoding coding) {
  reply.Headers.emplace_back("Content-Encoding", std::string(CodingName(coding)));
  for (auto& [name, value] : reply.Headers)
    if (SameAscii(name, "ETag")) value = CodedETag(value, coding);
}

// Compresses the pieces on their way to the connection, each flushed as it passes.
class TCompressedStream final : public THttpStream {
 public:
  TCompressedStream(std::shared_ptr<THttpStream> inner, TCoding coding)
      : inner_(std::move(inner)), compressor_(MakeStreamCompressor(coding)) {}
  bool Push(std::string_view piece) override {
    if (piece.empty()) return true;
    out_.clear();
    compressor_->Push(piece, out_);
    return out_.empty() || inner_->Push(out_);
  }
  void End() override {
    out_.clear();
    compressor_->Finish(out_);
    if (!out_.empty()) inner_->Push(out_);
    inner_->End();
  }
  void Abort() override { inner_->Abort(); }

 private:
  std::shared_ptr<THttpStream> inner_;
  std::unique_ptr<TStreamCompressor> compressor_;
  std::string out_;
};

}  // namespace

void CompressReply(THttpReply& reply, std::string_view acceptEncoding, const TCompression& settings) {
  if (reply.Sent) return;  // a file's reply is chosen where the file is
  const TCoding coding = ChooseReplyCoding(reply, acceptEncoding, settings, reply.ContentText.size());
  if (coding == TCoding::Identity) return;
  std::string coded;
  try {
    coded = Compress(coding, reply.ContentText);
  } catch (const std::exception&) {
    return;  // (out of memory) the reply goes as it is, which every client takes
  }
  reply.ContentText = std::move(coded);
  reply.ContentLength.reset();
  NameCoding(reply, coding);
}

TCoding StreamCoding(THttpReply& reply, std::string_view acceptEncoding, const TCompression& settings) {
  // A body of unknown length may be long: only one that says it is short goes as it is.
  const TCoding coding =
      ChooseReplyCoding(reply, acceptEncoding, settings, reply.ContentLength.value_or(settings.MinBytes));
  if (coding == TCoding::Identity) return coding;
  reply.ContentLength.reset();
  NameCoding(reply, coding);
  return coding;
}

std::shared_ptr<THttpStream> CompressStream(std::shared_ptr<THttpStream> inner, TCoding coding) {
  if (coding == TCoding::Identity) return inner;
  return std::make_shared<TCompressedStream>(std::move(inner), coding);
}

std::string CompressFileFresh(int fd, const TFileVersion& version, TCoding coding) {
  std::string plain(static_cast<std::size_t>(version.Size), '\0');
  ssize_t n;
  do n = ::pread(fd, plain.data(), plain.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(plain.size())) throw std::runtime_error("Cannot read the file to compress it");
  return Compress(coding, plain);
}

// SPEED: a site's style sheets, scripts and pages are asked for by every browser, and
// compressing one costs many times what sending it costs: each thread keeps the last few
// it compressed, by version (size, times, inode) and coding, so a changed file is compressed
// anew. CompressFileFresh is the plain twin; CompressionTest compares the two.
std::string CompressFileKept(int fd, const TFileVersion& version, TCoding coding) {
  struct TKept {
    TFileVersion Version;
    TCoding Coding = TCoding::Identity;
    std::string Body;
  };
  // Compressed files kept up to this size; a thread holds at most 8 of them (2 MiB).
  constexpr std::size_t KeptBytes = 256 * 1024;
  thread_local std::array<TKept, 8> kept;
  TKept& slot = kept[(version.Inode * 3 + static_cast<unsigned>(coding)) % kept.size()];
  if (slot.Coding == coding && slot.Version == version) return slot.Body;
  std::string body = CompressFileFresh(fd, version, coding);
  if (body.size() <= KeptBytes) {
    slot.Version = version;
    slot.Coding = coding;
    slot.Body = body;
  }
  return body;
}

TFileVariant ChooseFileVariant(const std::string& path, const struct stat& file, std::string_view contentType,
                               std::string_view acceptEncoding, const TCompression& settings) {
  TFileVariant variant;
  const auto size = static_cast<std::uint64_t>(file.st_size);
  // Small files cost no look-up of siblings: they go as they are.
  if (!settings.On || size < settings.MinBytes || !CompressibleType(contentType, settings)) return variant;
  variant.Varies = true;
  const TAcceptedCodings accepted = AcceptedCodings(acceptEncoding);
  for (std::size_t i = 0; i < accepted.Count; ++i) {
    std::string sibling = path;
    sibling.append(SiblingEnding(accepted.Codings[i]));
    struct stat st {};
    // Not older than the file: one older was made from an earlier version of it. (By the
    // second: compressing tools copy the file's time to the sibling, some of them in seconds.)
    if (::stat(sibling.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec >= file.st_mtim.tv_sec) {
      variant.Coding = accepted.Codings[i];
      variant.SiblingPath = std::move(sibling);
      return variant;
    }
  }
  if (size <= MaxCompressBytes) variant.Coding = accepted.Best();
  return variant;
}

}  // namespace tessera
