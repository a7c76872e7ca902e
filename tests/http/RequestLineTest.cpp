// The version of a request line the parser refused: mended to 1.1, too high, or unreadable.
#include "http/RequestLine.h"

#include <gtest/gtest.h>

#include <string>

namespace tessera {
namespace {

// A line end is not needed: 1.2 as the last bytes is mended, while 1 without a minor is
// unreadable, as is 0.9.
TEST(MendVersion, LaterMinorsAreServedAs11AndMajorsFrom2Refused) {
  struct Case {
    std::string line;
    TLineVersion answer;
    // The whole buffer expected after the call, the same as line unless the answer is Mended.
    std::string after;
  } cases[] = {
      {"GET / HTTP/1.7\r\nHost: x\r\n\r\n", TLineVersion::Mended, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"POST /a?b=c HTTP/1.9\r\n", TLineVersion::Mended, "POST /a?b=c HTTP/1.1\r\n"},
      {"GET / HTTP/1.2", TLineVersion::Mended, "GET / HTTP/1.1"},
      {"GET / HTTP/2.0\r\n", TLineVersion::TooHigh, "GET / HTTP/2.0\r\n"},
      {"GET / HTTP/3.1\r\n", TLineVersion::TooHigh, "GET / HTTP/3.1\r\n"},
      {"GET / HTTP/0.9\r\n", TLineVersion::Unreadable, "GET / HTTP/0.9\r\n"},
      {"GET / HTTP/1.x\r\n", TLineVersion::Unreadable, "GET / HTTP/1.x\r\n"},
      {"GET / HTTPS/1.1\r\n", TLineVersion::Unreadable, "GET / HTTPS/1.1\r\n"},
      {"GET / HTTP/1", TLineVersion::Unreadable, "GET / HTTP/1"},
      {"GET /\r\n", TLineVersion::Unreadable, "GET /\r\n"},
      {"", TLineVersion::Unreadable, ""},
  };
  for (auto c : cases) {
    // MendVersion works in place on a pointer and a length, so the size cannot change: 1.7 becomes
    // 1.1 by one digit.
    std::string bytes = c.line;
    EXPECT_EQ(MendVersion(bytes.data(), bytes.size()), c.answer) << c.line;
    // Also catches a write outside the version, such as into the first case's Host line.
    EXPECT_EQ(bytes, c.after) << c.line;
  }
}

}  // namespace
}  // namespace tessera
