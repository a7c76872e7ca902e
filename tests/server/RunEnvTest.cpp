// Tests of the inputs that pages and gateway programs receive.
#include "server/RunEnv.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

THttpRequest Request() {
  THttpRequest r;
  r.Method = "POST";
  r.Document = "/cgi/x.exe";
  r.ClientAddress = "10.0.0.5";
  r.Host = "example.org";
  r.RawParams = "a=1\r\nq=2";
  return r;
}

TEST(BuildParamText, EncodesValuesAndRepeatsTheFirstValueOfAName) {
  struct Case {
    TParamList params;
    const char* text;
  } cases[] = {
      {{"a=1", "b=x;y"}, "a=1;b=x%3By;"},
      {{"a=1", "a=2"}, "a=1;a=1;"},
      {{"A=1", "a=2"}, "A=1;a=1;"},  // names match ignoring case
      {{"noequals"}, "=;"},
      {{"q=say \"hi\" 'x'"}, "q=say %22hi%22 %27x%27;"},
      {{"a=1\r\nb=2"}, "a=1\r\nb=2;"},  // a line break is part of the value
      {{"a=x\ny\rz"}, "a=x\ny\rz;"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildParamText(c.params), c.text);
}

// The page parameters are what parsing the parameter text gives, except that values stay whole:
// line breaks and blanks at their ends included; every entry is the request's.
TEST(PageParamsOf, ParsesLikeTheParameterTextButKeepsEveryByte) {
  struct Case {
    TParamList params;
    TParamList page;
  } cases[] = {
      {{"a=1", "b=x;y"}, {"a=1", "b=x%3By"}},
      {{"a=1", "a=2"}, {"a=1"}},
      {{"a=", "a=2"}, {}},  // the second item's empty first value deletes the entry
      {{"noequals", "x"}, {}},
      {{"v=0\nor 1=1", "w=0\r\nor 1=1\r\n", "s= x "}, {"v=0\nor 1=1", "w=0\r\nor 1=1\r\n", "s= x "}},
  };
  for (const auto& c : cases) {
    const TParamList page = PageParamsOf(c.params);
    EXPECT_EQ(page, c.page);
    for (std::size_t i = 0; i < page.Count(); ++i) EXPECT_EQ(page.Origin(i), TOrigin::Request);
  }
}

TEST(BuildEnvList, HasNineLinesWithTheAddressFirstAndSixth) {
  THttpRequest r = Request();
  r.Headers = {{"accept", "text/html"}};
  TParamList env = BuildEnvList(r);
  EXPECT_EQ(env, (TParamList{"REMOTE_ADDR=10.0.0.5", "HTTP_HOST=example.org",
                             "REQUEST_METHOD=POST", "URL=/cgi/x.exe", "QUERY_STRING=a=1\r\nq=2",
                             "REMOTE_ADDR=10.0.0.5", "HTTP_ACCEPT=text/html", "HTTP_USER_AGENT=",
                             "SERVER_SOFTWARE=Web server Tessera  2.0.0.5 Beta"}));
}

TEST(BuildLogonList, CarriesCredentialsThenEncodedParameters) {
  const TParamList logon = BuildLogonList(Request(), {"a=1", "b=x;y\r\nz"}, "ann", "pw");
  EXPECT_EQ(logon, (TParamList{"REMOTE_ADDR=10.0.0.5", "LOGON_USERNAME=ann", "LOGON_PASSWORD=pw", "a=1",
                               "b=x%3By\r\nz"}));
  // The client controls its address and logon name too: none of them is the page's.
  for (std::size_t i = 0; i < logon.Count(); ++i)
    EXPECT_EQ(logon.Origin(i), i < 3 ? TOrigin::Server : TOrigin::Request);
}

TEST(PhpWorkerOf, UsesTheEngineUnlessSwitchedOffWithAnInterpreterSet) {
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
