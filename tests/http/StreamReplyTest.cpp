// Streamed replies: the framing a reply gets, its head, the bytes the queue hands the connection
// for each framing, and a producer that waits for room and is released when the connection fails.
#include "http/StreamReply.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessera {
namespace {

TEST(ChooseStreamFraming, ChunksForEveryHttp11ClientWithoutALength) {
  THttpReply plain, sized, empty, unchanged, challenge;
  sized.ContentLength = 5;
  empty.Status = 204;
  unchanged.Status = 304;
  challenge.AuthRealm = "r";
  struct Case {
    const THttpReply* reply;
    bool headOnly, http11;
    TStreamFraming framing;
  } cases[] = {
      {&plain, false, true, TStreamFraming::Chunked},  // also on a connection that closes after it
      {&plain, false, false, TStreamFraming::Close},
      {&sized, false, true, TStreamFraming::Length},
      {&sized, false, false, TStreamFraming::Length},
      {&plain, true, true, TStreamFraming::None},
      {&empty, false, true, TStreamFraming::None},
      {&unchanged, false, true, TStreamFraming::None},
      {&challenge, false, true, TStreamFraming::Chunked},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseStreamFraming(*c.reply, c.headOnly, c.http11), c.framing)
        << c.reply->Status << " " << c.headOnly << c.http11;
}

TEST(FormatStreamHead, StatesTheFramingAndNothingElseOfTheBody) {
  THttpReply reply;
  reply.Status = 201;
  reply.ContentText = "not sent";
  reply.Headers = {{"X-A", "1"}};
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string start = "HTTP/1.1 201 Created\r\nServer: Tessera 1.0\r\nDate: " + date +
                            "\r\nContent-Type: text/html\r\n";
  EXPECT_EQ(FormatStreamHead(reply, date, TStreamFraming::Chunked, true),
            start + "X-A: 1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(FormatStreamHead(reply, date, TStreamFraming::Close, false),
            start + "X-A: 1\r\nConnection: close\r\n\r\n");
  reply.ContentLength = 7;
  EXPECT_EQ(FormatStreamHead(reply, date, TStreamFraming::Length, true),
            start + "Content-Length: 7\r\nX-A: 1\r\nConnection: keep-alive\r\n\r\n");
}

// Everything the connection would write, and how the stream ended.
struct TDrained {
  std::string Bytes;
  std::uint64_t Body = 0;
  TStreamQueue::TTake End;
};
TDrained Drain(TStreamQueue& queue) {
  TDrained out;
  std::string taken;
  std::uint64_t body = 0;
  while ((out.End = queue.Take(taken, body)) == TStreamQueue::TTake::Write) {
    out.Bytes += taken;
    out.Body += body;
    queue.Written(taken.size());
  }
  return out;
}

TEST(TStreamQueue, FramesThePiecesAndTellsHowTheBodyEnded) {
  struct Case {
    const char* name;
    TStreamFraming framing;
    std::uint64_t length;
    bool abort;
    std::string bytes;
    std::uint64_t body;
    TStreamQueue::TTake end;
  } cases[] = {
      {"chunked", TStreamFraming::Chunked, 0, false, "H3\r\nab\n\r\n12\r\n" + std::string(18, 'z') + "\r\n0\r\n\r\n",
       21, TStreamQueue::TTake::Done},
      // An aborted body lacks its last chunk, so the client can tell.
      {"chunked aborted", TStreamFraming::Chunked, 0, true, "H3\r\nab\n\r\n12\r\n" + std::string(18, 'z') + "\r\n",
       21, TStreamQueue::TTake::Broken},
      {"close", TStreamFraming::Close, 0, false, "Hab\n" + std::string(18, 'z'), 21, TStreamQueue::TTake::Done},
      // Bytes past the named length would be read as the next reply; fewer leave it incomplete.
      {"length kept", TStreamFraming::Length, 10, false, "Hab\nzzzzzzz", 10, TStreamQueue::TTake::Done},
      {"length short", TStreamFraming::Length, 30, false, "Hab\n" + std::string(18, 'z'), 21,
       TStreamQueue::TTake::Broken},
      {"no body", TStreamFraming::None, 0, false, "H", 0, TStreamQueue::TTake::Done},
  };
  for (const auto& c : cases) {
    TStreamQueue queue("H", c.framing, c.length, {});
    EXPECT_TRUE(queue.Push("ab\n"));
    EXPECT_TRUE(queue.Push(""));  // nothing, not even an empty chunk that would end the body
    EXPECT_TRUE(queue.Push(std::string(18, 'z')));
    if (c.abort) queue.Abort();
    else queue.End();
    EXPECT_TRUE(queue.Push("late")) << c.name;  // after the end nothing more belongs to the body
    queue.Release();
    const TDrained drained = Drain(queue);
    EXPECT_EQ(drained.Bytes, c.bytes) << c.name;
    EXPECT_EQ(drained.Body, c.body) << c.name;
    EXPECT_EQ(drained.End, c.end) << c.name;
  }
}

// The connection is woken once when something comes after it found nothing, not per piece.
TEST(TStreamQueue, WakesAnIdleConnectionOnce) {
  int wakes = 0;
  TStreamQueue queue("", TStreamFraming::Close, 0, [&] { ++wakes; });
  std::string taken;
  std::uint64_t body = 0;
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Wait);
  queue.Push("a");
  queue.Push("b");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Write);
  EXPECT_EQ(taken, "ab");
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Wait);
  queue.End();
  EXPECT_EQ(wakes, 2);
  // The body is whole, but the handler that ended it still runs: the connection waits for it.
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Wait);
  queue.Release();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Done);
}

// A producer far ahead of a connection that writes nothing waits in Push, and is let go, with
// false, once the connection fails; from then on every push fails and the connection closes.
TEST(TStreamQueue, AProducerWaitsForRoomUntilTheConnectionFails) {
  TStreamQueue queue("", TStreamFraming::Close, 0, {});
  const std::string piece(16 * 1024, 'x');
  std::size_t accepted = 0;
  bool last = true;
  std::thread producer([&] {
    for (int i = 0; i < 64 && last; ++i)  // 1 MiB, four times what may wait
      if ((last = queue.Push(piece))) ++accepted;
  });
  std::string taken;
  std::uint64_t body = 0;
  while (queue.Take(taken, body) != TStreamQueue::TTake::Write) std::this_thread::yield();
  queue.Fail();
  producer.join();
  EXPECT_FALSE(last);
  EXPECT_LE(accepted * piece.size(), StreamQueueBytes + piece.size());
  EXPECT_FALSE(queue.Push("more"));
  EXPECT_EQ(queue.Take(taken, body), TStreamQueue::TTake::Broken);
}

}  // namespace
}  // namespace tessera
