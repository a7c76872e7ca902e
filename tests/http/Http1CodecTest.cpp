// The HTTP/1.1 codec on its own: requests fed in pieces of every size come out the same, and
// each refusal of a request the connection would send.
#include "http/Http1Codec.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "Http1Drive.h"

namespace tessera {
namespace {

using http_detail::THttp1Codec;
using fuzz::Drive;

// Feeds the bytes to a codec in steps of the given size and returns one line per outcome: a
// request, a refusal, or a state such as "more". The callback does nothing, since these tests look
// only at the lines.
std::vector<std::string> Parse(const std::string& bytes, std::size_t piece, const THttpLimits& limits = {},
                             bool tls = false) {
  return Drive(bytes, piece, limits, tls, [](const THttpRequest&, const THttp1Codec&) {});
}

TEST(Http1Codec, PipelinedRequestsComeOutTheSameInPiecesOfEverySize) {
  THttpLimits limits;
  limits.KeepAlive = true;
  limits.KeepAliveRequests = 4;  // the fourth request on the connection is its last
  // The chunked body arrives as "abc" and "de" and must come out joined as "abcde". The last
  // request breaks off inside its Host field, so the expected lines end with "more". The query
  // keeps its %41 undecoded.
  const std::string bytes =
      "GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: h\r\nCookie: c=1\r\nUser-Agent: t\r\n\r\n"
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\nk=v&w=z"
      "POST /chunks HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /old HTTP/1.0\r\n\r\n"
      "GET /part HTTP/1.1\r\nHo";
  const std::vector<std::string> expected = {
      "GET /a/b q=x=1&y=%41 body= host=h keep",
      "POST /form q= body=k=v&w=z host=h keep",
      "POST /chunks q= body=abcde host=h keep",
      "HEAD /h q= body= host=h close head",
      "GET /old q= body= host= close",
      "more",
  };
  // Every size from one byte to the whole text is tried, so the cuts fall inside request lines,
  // chunk sizes and line ends. The assertion stops at the first size that differs.
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece)
    ASSERT_EQ(Parse(bytes, piece, limits), expected) << "in pieces of " << piece;
}

TEST(Http1Codec, RefusalsAreTheStatusTheConnectionSends) {
  THttpLimits small;
  // With 64 bytes for the header, the 100 x's overrun it in the request line (414) and the 100 y's
  // in a field (431). The 9-byte chunk exceeds the 4 allowed for a body (413).
  small.HeaderBytes = 64;
  small.BodyBytes = 4;
  THttpLimits cleartext;
  cleartext.Http2Cleartext = true;
  cleartext.KeepAlive = true;  // (a connection that closes reads no second request)
  // Where HTTP/2 may not be chosen, the same bytes are read as an ordinary request of version 2.0,
  // hence the 505 in those rows.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    std::string bytes;
    THttpLimits limits;
    bool tls;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET /" + std::string(100, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n", small, false, {"refuse 414"}},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(100, 'y') + "\r\n\r\n", small, false, {"refuse 431"}},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", small, false,
       {"refuse 413"}},
      // A later HTTP/1.x is mended in the buffer and read again as 1.1.
      {"GET /m HTTP/1.4\r\nHost: h\r\n\r\n", {}, false, {"again", "GET /m q= body= host=h close", "end"}},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", {}, false, {"refuse 505"}},
      {"GET / HTTP/x\r\n\r\n", {}, false, {"refuse 400"}},
      {"G@T / HTTP/1.1\r\n\r\n", {}, false, {"refuse 400"}},
      // The preface chooses HTTP/2 only on plain TCP, only with the setting, only at first.
      {preface, cleartext, false, {"http2"}},
      {preface, {}, false, {"refuse 505"}},
      {preface, cleartext, true, {"refuse 505"}},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n" + preface, cleartext, false, {"GET / q= body= host=h keep", "refuse 505"}},
      // What the request itself says.
      {"GET / HTTP/1.1\r\n\r\n", {}, false, {"refuse 400 Request without Host"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {}, false, {"refuse 400 Request with more than one Host"}},
      {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t\r\n\r\n", {}, false, {"close"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.bytes, c.bytes.size(), c.limits, c.tls), c.lines) << c.bytes;
    // Byte by byte, the codec has to wait until it can tell the preface or a bad version from a
    // request still arriving, and then reach the same verdict as with everything in the buffer.
    EXPECT_EQ(Parse(c.bytes, 1, c.limits, c.tls), c.lines) << "byte by byte: " << c.bytes;
  }
}

TEST(Http1Codec, ReadFailuresAreTimeoutsOrTheClientGone) {
  THttpLimits limits;
  THttp1Codec codec(limits, false);
  THttp1Codec::TBuffer buffer;
  codec.Begin();
  // The error code alone does not decide: operation_aborted with the second argument true is a
  // timeout and gets 408, and with false, as in the loop below, the client is simply gone. The
  // third argument picks between header and body in the message.
  const auto timedOut = codec.Judge(boost::asio::error::operation_aborted, true, true, buffer);
  EXPECT_EQ(timedOut.Status, 408);
  EXPECT_EQ(timedOut.Why, "Client too slow sending the header");
  EXPECT_EQ(codec.Judge(boost::asio::error::operation_aborted, true, false, buffer).Why,
            "Client too slow sending the body");
  const boost::system::error_code gone[] = {boost::asio::error::eof, boost::asio::error::connection_reset,
                                            boost::asio::error::operation_aborted};
  for (const auto& ec : gone)
    EXPECT_EQ(codec.Judge(ec, false, true, buffer).Kind, THttp1Codec::TFailure::TKind::Close) << ec.message();
}

// The codec is driven in the order a connection needs: Begin, Put until the header is read, Take,
// then StreamHead. An HTTP/1.0 client cannot be sent chunks, so the end of its body is marked by
// closing, and that must cancel the keep-alive it asked for.
TEST(Http1Codec, StreamedHeadsEndTheKeepAliveWhereTheBodyEndsWithTheClose) {
  THttpLimits limits;
  limits.KeepAlive = true;
  struct Case {
    std::string request;
    TStreamFraming framing;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", TStreamFraming::Chunked, true},
      {"HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", TStreamFraming::None, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", TStreamFraming::Close, false},
  };
  for (const auto& c : cases) {
    THttp1Codec codec(limits, false);
    THttp1Codec::TBuffer buffer;
    // prepare only lends writable space; the parser sees nothing until commit makes those bytes
    // readable.
    std::memcpy(buffer.prepare(c.request.size()).data(), c.request.data(), c.request.size());
    buffer.commit(c.request.size());
    codec.Begin();
    THttp1Codec::error_code ec;
    ASSERT_EQ(codec.Put(buffer, ec), THttp1Codec::TParsed::Header) << c.request;
    THttpRequest rq;
    THttpExchangeRecord record;
    ASSERT_EQ(codec.Take(rq, record, TTrustedProxies{}, "192.0.2.7", 1).Kind, THttp1Codec::TTaken::TKind::Ready);
    // True in all three rows at this point, so a false after StreamHead is that call's doing.
    ASSERT_TRUE(codec.KeepAlive()) << c.request;
    THttpReply reply;
    // Starts at a value that no row expects, so the check fails if StreamHead leaves it unset.
    TStreamFraming framing = TStreamFraming::Length;
    const std::string head = codec.StreamHead(reply, "Mon, 04 Jan 2027 12:00:00 GMT", framing);
    EXPECT_EQ(framing, c.framing) << c.request;
    EXPECT_EQ(codec.KeepAlive(), c.keepAlive) << c.request;
    // The header text has to agree with KeepAlive(); otherwise the client would wait on a
    // connection that is about to close, or drop one that stays open.
    EXPECT_NE(head.find(c.keepAlive ? "Connection: keep-alive" : "Connection: close"), std::string::npos) << head;
    // A HEAD's head is the one a GET would get.
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.framing != TStreamFraming::Close) << head;
  }
}

}  // namespace
}  // namespace tessera
