// Content codings of replies: which coding a client takes (Accept-Encoding with its q-values),
// which replies are worth compressing (text types over a size), compressing a whole body or a
// streamed one as it goes (zstd, Brotli, gzip), and precompressed siblings of files
// ("x.css.br" beside "x.css") sent in place of the file.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/FileReply.h"
#include "http/HttpTypes.h"

namespace tessera {

enum class TCoding : unsigned char { Identity, Zstd, Brotli, Gzip };

// The coding's name in Content-Encoding ("zstd", "br", "gzip"; empty for identity).
std::string_view CodingName(TCoding coding);
// The ending of a file's precompressed sibling (".zst", ".br", ".gz").
std::string_view SiblingEnding(TCoding coding);

// What the server compresses.
struct TCompression {
  bool On = true;
  // Media types (letter case ignored, parameters not compared; "text/*" covers a whole type).
  std::vector<std::string> Types = {"text/html",       "text/css",          "text/plain",
                                    "text/javascript", "application/javascript", "application/json",
                                    "image/svg+xml",   "application/xml",   "text/xml"};
  std::uint64_t MinBytes = 1024;  // smaller bodies go as they are
};

// The codings a client takes, best first: by q-value, ties by the server's order (zstd, br,
// gzip); a coding with q=0 is refused, "*" stands for the codings not named. Identity is not
// listed: it is always taken (a reply is never refused for want of a coding).
struct TAcceptedCodings {
  std::array<TCoding, 3> Codings{};
  std::size_t Count = 0;
  TCoding Best() const { return Count > 0 ? Codings[0] : TCoding::Identity; }
};
TAcceptedCodings AcceptedCodings(std::string_view acceptEncoding);

// True when a reply of this Content-Type is text worth compressing.
bool CompressibleType(std::string_view contentType, const TCompression& settings);

// `body` in the coding, whole. Identity gives it unchanged.
std::string Compress(TCoding coding, std::string_view body);
// A whole body in zstd, with a context kept by the thread (what Compress uses) and with a fresh
// one (the plain way): the same bytes.
std::string CompressZstdKept(std::string_view body);
std::string CompressZstdFresh(std::string_view body);

// A compressor that keeps its state across pieces: each Push appends the compressed bytes of
// the piece, flushed so that they can be decoded at once; Finish appends the end.
class TStreamCompressor {
 public:
  virtual ~TStreamCompressor() = default;
  virtual void Push(std::string_view piece, std::string& out) = 0;
  virtual void Finish(std::string& out) = 0;
};
// Null for identity.
std::unique_ptr<TStreamCompressor> MakeStreamCompressor(TCoding coding);

// The entity tag of a coding's form of a body: the plain tag with the coding's name inside its
// quotes ("abc" gives "abc-zstd"); a weak tag stays weak.
std::string CodedETag(std::string_view etag, TCoding coding);

// Called on a reply whose body is the whole ContentText, before it goes out: compresses it in
// the client's best coding when its type and size ask for it (Content-Encoding, Vary, a coded
// entity tag). A reply that names its own coding is left alone.
void CompressReply(THttpReply& reply, std::string_view acceptEncoding, const TCompression& settings);

// Called on a reply that is about to be streamed: the coding its body is to be given as it goes
// (its head then says so, and gives no length), or identity.
TCoding StreamCoding(THttpReply& reply, std::string_view acceptEncoding, const TCompression& settings);

// Compresses what passes to `inner` in the coding, as it passes.
std::shared_ptr<THttpStream> CompressStream(std::shared_ptr<THttpStream> inner, TCoding coding);

// How a file is to be sent to a client: as it is, as its precompressed sibling (a file beside it
// whose name adds the coding's ending, not older than it), or compressed as it is sent.
struct TFileVariant {
  TCoding Coding = TCoding::Identity;
  std::string SiblingPath;  // the sibling to send; empty: the file itself
  bool Varies = false;      // the answer depends on Accept-Encoding (Vary)
};
// The whole file open at `fd`, of `version`, in the coding: read and compressed each time
// (CompressFileFresh), or kept by the thread for the next request of the same version
// (CompressFileKept, what replies use). Throws when the file cannot be read whole.
std::string CompressFileFresh(int fd, const TFileVersion& version, TCoding coding);
std::string CompressFileKept(int fd, const TFileVersion& version, TCoding coding);

// Files larger than this are sent as they are unless a sibling stands in.
inline constexpr std::uint64_t MaxCompressBytes = 16 * 1024 * 1024;
TFileVariant ChooseFileVariant(const std::string& path, const struct stat& file, std::string_view contentType,
                               std::string_view acceptEncoding, const TCompression& settings);

}  // namespace tessera
