// Tests of the inputs that pages and gateway programs receive.
#include "server/RunEnv.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

// Checks the environment list built for a request and the choice of PHP worker made from the
// settings, by comparing results with expected ones; the list test starts from this POST request
// and adds a header of its own.
THttpRequest Request() {
  THttpRequest r;
  r.Method = "POST";
  r.Document = "/cgi/x.exe";
  r.ClientAddress = "10.0.0.5";
  r.Host = "example.org";
  r.RawParams = "a=1\r\nq=2";
  return r;
}

TEST(BuildEnvList, HasNineLinesWithTheAddressFirstAndSixth) {
  THttpRequest r = Request();
  r.Headers = {{"accept", "text/html"}};
  TParamList env = BuildEnvList(r);
  // The whole list is compared in order, so a header the client did not send, here the user agent,
  // must still appear with an empty value.
  EXPECT_EQ(env, (TParamList{"REMOTE_ADDR=10.0.0.5", "HTTP_HOST=example.org",
                             "REQUEST_METHOD=POST", "URL=/cgi/x.exe", "QUERY_STRING=a=1\r\nq=2",
                             "REMOTE_ADDR=10.0.0.5", "HTTP_ACCEPT=text/html", "HTTP_USER_AGENT=",
                             "SERVER_SOFTWARE=Web server Tessera  2.0.0.5 Beta"}));
}

TEST(PhpWorkerOf, UsesTheEngineUnlessSwitchedOffWithAnInterpreterSet) {
  // {false, ""} expects true: with no interpreter path to run, the engine is used although it is
  // switched off.
  struct Case {
    bool inner;
    const char* path;
    bool expected;
  } cases[] = {{true, "/usr/bin/php-cgi", true}, {false, "/usr/bin/php-cgi", false},
               {false, "", true}, {true, "", true}};
  for (const auto& c : cases) {
    TSettings s;
    s.cbInnerPHP = c.inner;
    s.Edit1PhpFullName = c.path;
    TParamPhpWorker w = PhpWorkerOf(s);
    EXPECT_EQ(w.InnerPhp, c.expected);
    EXPECT_EQ(w.PhpPath, c.path);
  }
}

}  // namespace
}  // namespace tessera
