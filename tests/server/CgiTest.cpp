// The CGI head reader, the meta-variables of a request and the byte-level program run.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

#include "server/CgiHead.h"
#include "server/CgiRun.h"
#include "server/ExecProg.h"

namespace tessera {
namespace {

TEST(ReadCgiHead, ReadsHeaderLinesUpToTheEmptyLine) {
  struct Case {
    std::string_view output;
    TCgiHeadRead read;
    int status;
    std::string contentType;
    std::size_t headers;
    std::string body;
  } cases[] = {
      {"Content-Type: text/plain\r\n\r\nhi", TCgiHeadRead::Complete, 0, "text/plain", 0, "hi"},
      {"Content-type: text/plain\n\nhi\r\n", TCgiHeadRead::Complete, 0, "text/plain", 0, "hi\r\n"},
      {"Status: 404 Not Found\r\nX-A:  b \r\n\r\n", TCgiHeadRead::Complete, 404, "", 1, ""},
      // A redirect without a status is a found-elsewhere answer.
      {"Location: /x\n\n", TCgiHeadRead::Complete, 302, "", 1, ""},
      {"Status: 201\nLocation: /x\n\n", TCgiHeadRead::Complete, 201, "", 1, ""},
      // Lines the server writes itself are dropped.
      {"Content-Length: 5\nConnection: close\nSet-Cookie: a=b\n\nbody", TCgiHeadRead::Complete, 0, "", 1, "body"},
      // Body bytes after the head stay as they are.
      {std::string_view("X: 1\n\n\0\r\n\xff", 10), TCgiHeadRead::Complete, 0, "", 1,
       std::string("\0\r\n\xff", 4)},
      // Not yet ended: more may come.
      {"Content-Type: text/plain\r\n", TCgiHeadRead::Incomplete, 0, "", 0, ""},
      {"Content-Ty", TCgiHeadRead::Incomplete, 0, "", 0, ""},
      {"X: 1\n\r", TCgiHeadRead::Incomplete, 0, "", 0, ""},
      {"", TCgiHeadRead::Incomplete, 0, "", 0, ""},
      // No head: text, an empty first line, a bad status, a control byte in a value.
      {"<html>hello</html>", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"hello world\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"\r\nbody", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"Status: 42\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"Status: 2000\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"Status: 100 Continue\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {"X: a\rb\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
      {": v\n\n", TCgiHeadRead::NoHead, 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    TCgiHead head;
    std::size_t bodyStart = 0;
    EXPECT_EQ(ReadCgiHead(c.output, head, bodyStart), c.read) << c.output;
    if (c.read != TCgiHeadRead::Complete) continue;
    EXPECT_EQ(head.Status, c.status) << c.output;
    EXPECT_EQ(head.ContentType, c.contentType) << c.output;
    EXPECT_EQ(head.Headers.size(), c.headers) << c.output;
    EXPECT_EQ(c.output.substr(bodyStart), c.body) << c.output;
  }
}

// A program's own length is kept apart from its headers, when it is a number.
TEST(ReadCgiHead, KeepsTheLengthTheProgramGives) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"Content-Length: 5\n\nhello", 5},     {"content-length:  0 \r\n\r\n", 0},
      {"Content-Length: 5x\n\nhello", {}},   {"Content-Length: -1\n\n", {}},
      {"Content-Length: 1234567890123456789\n\n", {}}, {"X: 1\n\n", {}},
  };
  for (const auto& [output, length] : cases) {
    TCgiHead head;
    std::size_t bodyStart = 0;
    ASSERT_EQ(ReadCgiHead(output, head, bodyStart), TCgiHeadRead::Complete) << output;
    EXPECT_EQ(head.ContentLength, length) << output;
    for (const auto& [name, value] : head.Headers) EXPECT_NE(name, "Content-Length") << output;
  }
}

TEST(ReadCgiHead, GivesUpOnAHeadLargerThanItsLimit) {
  std::string output = "X: " + std::string(MaxCgiHeadBytes, 'a');
  TCgiHead head;
  std::size_t bodyStart = 0;
  EXPECT_EQ(ReadCgiHead(output, head, bodyStart), TCgiHeadRead::NoHead);
  EXPECT_EQ(ReadCgiHead(output + "\n\n", head, bodyStart), TCgiHeadRead::NoHead);
}

THttpRequest Request() {
  THttpRequest request;
  request.Method = "POST";
  request.Document = "/cgi-bin/a.cgi/x%20y/z";
  request.ClientAddress = "10.1.2.3";
  request.ClientPort = 5555;
  request.Host = "example.org:8080";
  request.RawParams = "a=1\r\nb\r\nq=2";
  request.Body = "a=1\r\nb";
  request.Query = "q=2";
  request.Headers = {{"Host", "example.org:8080"},   {"Content-Length", "6"},
                     {"Content-Type", "text/x"},     {"User-Agent", "t"},
                     {"Cookie", "a=1"},              {"cookie", "b=2"},
                     {"Authorization", "Basic eA=="}, {"Proxy", "http://evil"}};
  return request;
}

TEST(CgiMetaVariables, DescribeTheRequestAsCgiDoes) {
  const THttpRequest request = Request();
  const TParamList env =
      CgiMetaVariables(request, {"/cgi-bin/a.cgi", "/w/cgi-bin/a.cgi", "/w"}, {"80", true});
  const std::pair<const char*, const char*> expected[] = {
      {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_NAME", "example.org"}, {"SERVER_PORT", "8080"},
      {"REQUEST_METHOD", "POST"}, {"REQUEST_URI", "/cgi-bin/a.cgi/x%20y/z?q=2"},
      {"QUERY_STRING", "q=2"}, {"SCRIPT_NAME", "/cgi-bin/a.cgi"},
      {"SCRIPT_FILENAME", "/w/cgi-bin/a.cgi"}, {"PATH_INFO", "/x y/z"},
      {"PATH_TRANSLATED", "/w/x y/z"}, {"DOCUMENT_ROOT", "/w"}, {"REMOTE_ADDR", "10.1.2.3"},
      {"REMOTE_PORT", "5555"}, {"CONTENT_LENGTH", "6"}, {"CONTENT_TYPE", "text/x"},
      {"HTTPS", "on"}, {"HTTP_USER_AGENT", "t"}, {"HTTP_COOKIE", "a=1; b=2"},
      {"HTTP_HOST", "example.org:8080"}};
  for (const auto& [name, value] : expected) {
    EXPECT_TRUE(env.Find(name)) << name;
    EXPECT_EQ(env.Value(name), value) << name;
  }
  for (const char* name : {"HTTP_AUTHORIZATION", "HTTP_PROXY", "HTTP_CONTENT_LENGTH", "AUTH_TYPE"})
    EXPECT_FALSE(env.Find(name)) << name;
}

TEST(CgiMetaVariables, RepeatedHeadersJoinWhereTheFirstStands) {
  THttpRequest request;
  request.Method = "GET";
  request.Document = "/p.php";
  request.Headers = {{"X-A", "1"},          {"Accept", "a"},        {"Content-Type", "t"},
                     {"x_a", "2"},          {"COOKIE", "c=1"},      {"Content_Type", "u"},
                     {"Cookie", "d=2"},     {"content-type", "v"}};
  TCgiMetaBlock block;
  CgiMetaVariables(request, {"/p.php", "/w/p.php", "/w"}, {"80", false}, block);
  block.Add("PHP_SELF", "/p.php");
  const std::vector<std::string_view> views = block.Views();
  const auto path = std::find(views.begin(), views.end(), "PATH=/usr/local/bin:/usr/bin:/bin");
  ASSERT_NE(path, views.end());
  const std::vector<std::string_view> headers(path + 1, views.end());
  const std::vector<std::string_view> expected = {"HTTP_X_A=1, 2", "HTTP_ACCEPT=a", "HTTP_COOKIE=c=1; d=2",
                                                  "HTTP_CONTENT_TYPE=u", "PHP_SELF=/p.php"};
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(block.Cookie(), "c=1; d=2");
  EXPECT_EQ(block.Uri(), "/p.php");
}

TEST(RunProgramIo, FeedsTheInputAndHandsOnTheBytes) {
  // As in the server: a program that stops reading must not end the caller.
  ::signal(SIGPIPE, SIG_IGN);
  // More input than a pipe holds, so that writing and reading must take turns.
  const std::string input = std::string(300000, 'i') + std::string("\0\r\n", 3);
  std::string output;
  TProgramIo io;
  io.Input = input;
  io.Output = [&](std::string_view chunk) {
    output.append(chunk);
    return true;
  };
  io.Folder = "/tmp";
  EXPECT_EQ(RunProgramIo({"/bin/sh", "-c", "pwd; cat"}, nullptr, io), TRunEnd::Ended);
  EXPECT_EQ(output, "/tmp\n" + input);
  // A program that reads nothing still ends, and the server does not wait on its input.
  output.clear();
  EXPECT_EQ(RunProgramIo({"/bin/sh", "-c", "echo done"}, nullptr, io), TRunEnd::Ended);
  EXPECT_EQ(output, "done\n");
}

// A receiver that takes no more ends a program that would write for ever, with its children,
// and the run reports why.
TEST(RunProgramIo, EndsTheProgramWhenTheReceiverTakesNoMore) {
  std::size_t pieces = 0;
  std::string log;
  TProgramIo io;
  io.Output = [&](std::string_view) { return ++pieces < 3; };
  TRunOptions options;
  options.Log = [&](const std::string& line) { log = line; };
  EXPECT_EQ(RunProgramIo({"/bin/sh", "-c", "yes | cat"}, nullptr, io, options), TRunEnd::Refused);
  EXPECT_EQ(pieces, 3u);
  EXPECT_EQ(log, "Gateway program /bin/sh stopped: its output could not be sent");
  EXPECT_EQ(ProgramsRunning(), 0u);
}

// Output that passes the limit in one read still hands on the bytes up to it, so that a
// program's head is never lost to how the pipe happened to split its writes.
TEST(RunProgramIo, HandsOnTheBytesUpToTheOutputLimit) {
  std::string output;
  TProgramIo io;
  io.Output = [&](std::string_view chunk) {
    output.append(chunk);
    return true;
  };
  TRunOptions options;
  options.OutputLimit = 4096;
  // One write of 10,000 bytes, read whole or in large pieces.
  EXPECT_EQ(RunProgramIo({"/bin/sh", "-c", "head -c 10000 /dev/zero | tr '\\0' y"}, nullptr, io, options),
            TRunEnd::OutputLimit);
  EXPECT_EQ(output, std::string(4096, 'y'));
  EXPECT_EQ(ProgramsRunning(), 0u);
}

}  // namespace
}  // namespace tessera
