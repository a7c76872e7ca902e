// Content codings: the client's choice by Accept-Encoding, which types are compressed, and
// bodies that come back whole through the libraries' own decoders, whole and streamed.
#include "http/Compression.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Decode.h"
#include "http/StreamReply.h"

namespace tessera {
namespace {

// Joins the codings in the order they would be preferred. Only the first Count places of Codings
// hold a choice, so the loop stops there and not at the array's end. An empty result means that no
// coding was taken.
std::string Names(const TAcceptedCodings& accepted) {
  std::string out;
  for (std::size_t i = 0; i < accepted.Count; ++i) out += (i ? "," : "") + std::string(CodingName(accepted.Codings[i]));
  return out;
}

// A higher q-value goes first, and equal ones fall back to the order zstd, br, gzip. The star
// gives its q-value to the codings the header does not name: in "*;q=0.5, gzip" gzip stands at 1
// and zstd and br at 0.5, which gives "gzip,zstd,br". A coding's own element beats the star, so
// "gzip;q=0, *" leaves gzip out.
TEST(AcceptedCodings, QValuesFirstThenTheServersOrder) {
  struct Case {
    const char* header;
    const char* codings;
  } cases[] = {
      {"", ""},
      {"gzip", "gzip"},
      {"gzip, deflate, br, zstd", "zstd,br,gzip"},
      {"GZip ,  BR", "br,gzip"},
      {"gzip;q=1.0, br;q=0.8", "gzip,br"},
      {"gzip;q=0.5, br;q=0.9, zstd;q=0.1", "br,gzip,zstd"},
      {"br;q=0, gzip", "gzip"},
      {"*", "zstd,br,gzip"},
      {"*;q=0.5, gzip", "gzip,zstd,br"},
      {"gzip;q=0, *", "zstd,br"},
      {"*;q=0", ""},
      {"identity;q=0", ""},  // identity is refused, but nothing else is taken: the body goes as it is
      {"identity;q=0, gzip;q=0.2", "gzip"},
      {"x-gzip", "gzip"},
      {"gzip;q=2", ""},    // no q-value: the element counts for nothing
      {"gzip;q=abc, br", "br"},
      {"gzip; level=9; Q=0.3, zstd;q=0.001", "gzip,zstd"},
      {"compress, deflate", ""},
      {",,, ;q=1, gzip;", "gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(AcceptedCodings(c.header)), c.codings) << c.header;
}

// Letter case and whatever follows the semicolon are ignored, but the rest must match in full:
// "text/htmlx" is not taken for "text/html".
TEST(CompressibleType, TheListsTypesWithoutTheirParameters) {
  // Left as constructed, so the two loops below also pin down the default list of types.
  const TCompression settings;
  for (const char* type : {"text/html", "TEXT/HTML; charset=utf-8", "text/css", "application/javascript",
                           "text/javascript", "application/json", "image/svg+xml", "text/plain; charset=windows-1251"})
    EXPECT_TRUE(CompressibleType(type, settings)) << type;
  for (const char* type : {"image/png", "application/octet-stream", "text/htmlx", "", "application/zip"})
    EXPECT_FALSE(CompressibleType(type, settings)) << type;
  TCompression wide;
  // Assigning replaces the default list, which is why application/json, accepted above, is refused
  // here. The star needs at least one character after the slash.
  wide.Types = {"text/*"};
  EXPECT_TRUE(CompressibleType("text/anything", wide));
  EXPECT_FALSE(CompressibleType("text/", wide));
  EXPECT_FALSE(CompressibleType("application/json", wide));
}

// 4000 rows that differ only in their number, 162890 bytes in all: far over the 1024 bytes from
// which replies are compressed, and repetitive enough to shrink well. Each call gives the same
// text, so tests may call it again to compare.
std::string SampleText() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "<tr><td>row " + std::to_string(i) + "</td><td>value</td></tr>\n";
  return text;
}

TEST(Compress, EveryCodingDecodesToTheBodyWholeAndStreamed) {
  const std::string body = SampleText();
  for (TCoding coding : {TCoding::Zstd, TCoding::Brotli, TCoding::Gzip}) {
    const std::string name(CodingName(coding));
    const std::string whole = Compress(coding, body);
    // A fifth of the sample is 32578 bytes. The bound catches a coder that only wraps the text in
    // a valid stream, which the decoding check below would let through.
    EXPECT_LT(whole.size(), body.size() / 5) << name;
    EXPECT_EQ(e2e::Decode(name, whole), body) << name;
    // Streamed: each piece can be decoded as soon as it is out (a prefix of the stream gives
    // the body so far), and the end makes the stream whole.
    auto stream = MakeStreamCompressor(coding);
    std::string out;
    // Push adds to out, which is not cleared between calls, so out ends up as the whole stream.
    // Steps of 7777 bytes make 21 pieces that cut through rows, the last one of 7350 bytes.
    for (std::size_t at = 0; at < body.size(); at += 7777) stream->Push(std::string_view(body).substr(at, 7777), out);
    stream->Finish(out);
    EXPECT_EQ(e2e::Decode(name, out), body) << name;
    EXPECT_EQ(e2e::Decode(name, Compress(coding, "")), "") << name;
  }
  // Identity copies the body and has no stream compressor, so a caller of MakeStreamCompressor
  // must be ready for null.
  EXPECT_EQ(Compress(TCoding::Identity, "as it is"), "as it is");
  EXPECT_EQ(MakeStreamCompressor(TCoding::Identity), nullptr);
}

TEST(Compress, AKeptZstdContextGivesTheBytesOfAFreshOne) {
  const std::string body = SampleText();
  // Bodies of different sizes one after another, so that a context carries nothing over.
  for (const std::string& piece : {body, body.substr(0, 1500), std::string(), body.substr(700), body}) {
    // Comparing bytes is stricter than decoding: a setting or table left from the previous body
    // could change the output and still decode. The order goes from large to small to empty and
    // back, ending with the body it began with.
    const std::string kept = CompressZstdKept(piece);
    EXPECT_EQ(kept, CompressZstdFresh(piece)) << piece.size();
    EXPECT_EQ(e2e::Decode("zstd", kept), piece) << piece.size();
  }
}

TEST(CompressFile, AKeptFileGivesTheBytesOfAFreshOneAndAChangedFileIsCompressedAnew) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/tessera-compress-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  // Reads the version from the open file at each call, so it has to be called after the write
  // whose result it should describe.
  const auto versionOf = [fd] {
    struct stat st {};
    ::fstat(fd, &st);
    return TFileVersion{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(st.st_ino)};
  };
  // The contents are 162890, 3007 and 0 bytes long, so their versions differ by size even if two
  // writes get the same modification time.
  for (const std::string& content : {SampleText(), SampleText().substr(0, 3000) + "changed", std::string()}) {
    // Without the truncation the 3007 bytes would overwrite only the start of the longer text, and
    // its tail would stay in the file.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    const TFileVersion version = versionOf();
    for (TCoding coding : {TCoding::Zstd, TCoding::Brotli, TCoding::Gzip}) {
      const std::string fresh = CompressFileFresh(fd, version, coding);
      EXPECT_EQ(CompressFileKept(fd, version, coding), fresh) << content.size();
      EXPECT_EQ(CompressFileKept(fd, version, coding), fresh) << content.size();  // the kept one
      EXPECT_EQ(e2e::Decode(CodingName(coding), fresh), content) << content.size();
    }
  }
  // A version the file no longer has cannot be read whole.
  TFileVersion grown = versionOf();
  // The last content was empty, so this version promises 10 bytes where the file has none. The
  // short read has to throw; otherwise a cut body would pass for the whole file.
  grown.Size += 10;
  EXPECT_THROW(CompressFileFresh(fd, grown, TCoding::Gzip), std::runtime_error);
  ::close(fd);
  ::unlink(name);
}

// Vary is expected wherever the client's header could have changed the answer, so also when no
// coding was taken. It is absent where type, size, status or settings rule compression out
// beforehand. The size limit is inclusive: 1023 bytes go plain, 1024 are coded.
TEST(CompressReply, TextOverTheSizeInTheBestCodingWithVaryAndACodedTag) {
  const TCompression on;
  TCompression off;
  off.On = false;
  struct Case {
    const char* what;
    std::string type, body;
    int status;
    const char* accept;
    const TCompression* settings;
    const char* coding;  // empty: sent as it is
    bool vary;
  } cases[] = {
      {"page", "text/html", SampleText(), 200, "gzip, br", &on, "br", true},
      {"no coding taken", "text/html", SampleText(), 200, "", &on, "", true},
      {"small", "text/html", std::string(1023, 'x'), 200, "gzip", &on, "", false},
      {"at the size", "text/html", std::string(1024, 'x'), 200, "gzip", &on, "gzip", true},
      {"picture", "image/png", SampleText(), 200, "gzip", &on, "", false},
      {"switched off", "text/html", SampleText(), 200, "gzip", &off, "", false},
      {"errors page", "text/html", SampleText(), 404, "zstd", &on, "zstd", true},
      {"no content", "text/html", SampleText(), 204, "zstd", &on, "", false},
  };
  for (const auto& c : cases) {
    THttpReply reply;
    reply.Status = c.status;
    reply.ContentType = c.type;
    reply.ContentText = c.body;
    reply.Headers.emplace_back("ETag", "\"v1\"");
    CompressReply(reply, c.accept, *c.settings);
    // These stay empty when the reply lacks the header, which is how the table writes "not sent".
    std::string coding, vary, etag;
    for (const auto& [name, value] : reply.Headers) {
      if (name == "Content-Encoding") coding = value;
      if (name == "Vary") vary = value;
      if (name == "ETag") etag = value;
    }
    EXPECT_EQ(coding, c.coding) << c.what;
    EXPECT_EQ(vary, c.vary ? "Accept-Encoding" : "") << c.what;
    EXPECT_EQ(etag, coding.empty() ? "\"v1\"" : "\"v1-" + coding + "\"") << c.what;
    // For the rows sent as they are, coding is empty and Decode has to hand the text back
    // unchanged.
    EXPECT_EQ(e2e::Decode(coding, reply.ContentText), c.body) << c.what;
  }
  // A program's own coding is left as it is.
  THttpReply own;
  own.ContentText = SampleText();
  own.Headers.emplace_back("Content-Encoding", "gzip");
  CompressReply(own, "zstd", on);
  EXPECT_EQ(own.ContentText, SampleText());
  // Still one header: neither a Vary nor a second Content-Encoding was added.
  EXPECT_EQ(own.Headers.size(), 1u);
}

// Collects what a stream is given, as the connection would take it.
class TCollect final : public THttpStream {
 public:
  bool Push(std::string_view piece) override {
    Text.append(piece);
    // Counting the calls shows when output arrives, which the joined text alone could not.
    ++Pieces;
    return true;
  }
  void End() override { Ended = true; }
  void Abort() override { Aborted = true; }
  std::string Text;
  int Pieces = 0;
  bool Ended = false, Aborted = false;
};

TEST(CompressStream, EachPieceGoesOutAsItComesAndTheEndMakesItWhole) {
  auto sink = std::make_shared<TCollect>();
  THttpReply reply;
  reply.ContentType = "text/plain";
  // This reply gives no ContentLength, so its size cannot rule compression out; the reply below
  // states 10 bytes, under the limit, and stays plain.
  EXPECT_EQ(StreamCoding(reply, "gzip", TCompression{}), TCoding::Gzip);
  EXPECT_FALSE(reply.ContentLength);
  auto stream = CompressStream(sink, TCoding::Gzip);
  ASSERT_TRUE(stream->Push("first piece|"));
  EXPECT_EQ(sink->Pieces, 1);  // flushed at once, not held for more
  ASSERT_TRUE(stream->Push("second piece"));
  stream->End();
  EXPECT_TRUE(sink->Ended);
  EXPECT_EQ(e2e::Decode("gzip", sink->Text), "first piece|second piece");
  // A body that says it is short goes as it is.
  THttpReply shortOne;
  shortOne.ContentType = "text/plain";
  shortOne.ContentLength = 10;
  EXPECT_EQ(StreamCoding(shortOne, "gzip", TCompression{}), TCoding::Identity);
  EXPECT_EQ(shortOne.ContentLength, 10u);
  // Identity returns the very same stream with no wrapper around it. Only the pointers are
  // compared, so it does not matter that the sink has already ended.
  EXPECT_EQ(CompressStream(sink, TCoding::Identity), sink);
}

// The suffix goes before the closing quote, and a weak tag keeps its W/ prefix. A value without
// quotes has no place for it and comes back unchanged.
TEST(CodedETag, NamesTheCodingInsideTheQuotes) {
  EXPECT_EQ(CodedETag("\"abc\"", TCoding::Zstd), "\"abc-zstd\"");
  EXPECT_EQ(CodedETag("W/\"abc\"", TCoding::Brotli), "W/\"abc-br\"");
  EXPECT_EQ(CodedETag("\"abc\"", TCoding::Identity), "\"abc\"");
  EXPECT_EQ(CodedETag("bare", TCoding::Gzip), "bare");
}

}  // namespace
}  // namespace tessera
