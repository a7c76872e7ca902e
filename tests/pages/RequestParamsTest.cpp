// Tests of the parameter lists a request's pages start with.
#include "pages/RequestParams.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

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

TEST(BuildLogonList, CarriesCredentialsThenEncodedParameters) {
  TRequestRecord r;
  r.ClientAddress = "10.0.0.5";
  r.Params = {"a=1", "b=x;y\r\nz"};
  const TParamList logon = BuildLogonList(r, "ann", "pw");
  EXPECT_EQ(logon, (TParamList{"REMOTE_ADDR=10.0.0.5", "LOGON_USERNAME=ann", "LOGON_PASSWORD=pw", "a=1",
                               "b=x%3By\r\nz"}));
  // The client controls its address and logon name too: none of them is the page's.
  for (std::size_t i = 0; i < logon.Count(); ++i)
    EXPECT_EQ(logon.Origin(i), i < 3 ? TOrigin::Server : TOrigin::Request);
}

}  // namespace
}  // namespace tessera
