// The worker protocol: frames round-trip, arrive in pieces, and malformed bytes are refused.
#include "phpengine/PhpProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tessera::php {
namespace {

TEST(PhpProtocol, FramesRoundTripWholeAndInPieces) {
  const std::vector<std::vector<std::string>> messages = {
      {},
      {"READY"},
      {"RUN", "/w/a b.php", "a=1", "", std::string("n\0ul", 4)},
      {"DONE", "0", std::string(100000, 'x')},
  };
  std::string stream;
  for (const auto& m : messages) stream += EncodeFrame(m);
  // Fed one byte at a time, every frame is found whole, in order.
  std::string buffer;
  std::vector<std::vector<std::string>> got, gotReused;
  // Decoding into the fields of the frame before (more, fewer, longer) leaves nothing of it.
  std::vector<std::string> reused{"stale", std::string(5000, 's'), "", "x", "y", "z"};
  for (char c : stream) {
    buffer += c;
    std::vector<std::string> fields;
    std::size_t consumed = 0;
    TDecode d = DecodeFrame(buffer, fields, consumed);
    ASSERT_NE(d, TDecode::Malformed);
    if (d == TDecode::Complete) {
      got.push_back(fields);
      std::size_t again = 0;
      ASSERT_EQ(DecodeFrame(buffer, reused, again), TDecode::Complete);
      gotReused.push_back(reused);
      buffer.erase(0, consumed);
    }
  }
  EXPECT_EQ(got, messages);
  EXPECT_EQ(gotReused, messages);
  EXPECT_TRUE(buffer.empty());
}

TEST(PhpProtocol, RefusesMalformedFrames) {
  const std::string cases[] = {
      std::string("\x05\0\0\0\x09\0\0\0x", 9),    // a field longer than its frame
      std::string("\x03\0\0\0\x00\0\0", 7),       // a field length cut short
      std::string("\xff\xff\xff\xff", 4),         // beyond the frame limit
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields{"keep"};
    std::size_t consumed = 0;
    EXPECT_EQ(DecodeFrame(c, fields, consumed), TDecode::Malformed);
    EXPECT_EQ(fields, std::vector<std::string>{"keep"});
  }
}

TEST(PhpProtocol, SocketTransferReportsCloseAndTimeout) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::string big(1 << 20, 'b');  // larger than a socket buffer: written while read
  const std::string mid(2000, 'm');
  // Short fields, empty ones and large ones in any order.
  const std::vector<std::string> mixed{"RUNHTTP", "", mid, "a=1", big, "", "z"};
  std::thread writer([&] {
    EXPECT_TRUE(WriteFrame(ends[1], {"DONE", "0", big}));
    EXPECT_TRUE(WriteFrame(ends[1], {mixed[0], mixed[1], mixed[2], mixed[3], mixed[4], mixed[5], mixed[6]}));
  });
  std::string buffer;
  std::vector<std::string> fields;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  EXPECT_EQ(ReadFrame(ends[0], buffer, fields, soon()), TRead::Ok);
  EXPECT_EQ(fields, (std::vector<std::string>{"DONE", "0", big}));
  EXPECT_EQ(ReadFrame(ends[0], buffer, fields, soon()), TRead::Ok);
  writer.join();
  EXPECT_EQ(fields, mixed);
  EXPECT_EQ(ReadFrame(ends[0], buffer, fields, std::chrono::steady_clock::now()), TRead::Timeout);
  ::close(ends[1]);
  EXPECT_EQ(ReadFrame(ends[0], buffer, fields, soon()), TRead::Closed);
  EXPECT_FALSE(WriteFrame(ends[0], {"RUN"}));
  ::close(ends[0]);
}

}  // namespace
}  // namespace tessera::php
