// switchlet through dlopen: its name and description, and parseTag's conditional element with the
// caller's malloc'ed buffer.
#include "plugins/TagLibraryUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tessera {
namespace {

TParseTagFunc ParseTag() {
  static const TTagLibList libs(TESSERA_BINARY_DIR "/lib-tag");
  const TLibData* lib = libs.FindLibrary("IF");
  return lib ? static_cast<const TTagLibFuncs*>(lib->LibFuncs.get())->ParseTag : nullptr;
}

// Runs parseTag on a malloc'ed copy of `text` at the first "<if" and returns the new text.
std::string Expand(const std::string& text, const char* first, const char* second = "") {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  const std::size_t at = text.find("<if");
  const int32_t from = at == std::string::npos ? 1 : static_cast<int32_t>(at + 1);
  EXPECT_EQ(ParseTag()(&buffer, from, first, second), 1);
  std::string out = buffer;
  std::free(buffer);
  return out;
}

TEST(Switchlet, ListsItselfAndExportsParseTag) {
  const TTagLibList libs(TESSERA_BINARY_DIR "/lib-tag");
  EXPECT_EQ(libs.DescribeLibraries(), "if {<if flag=\"value\" have=\"0|1\" value=\"value\">text</if>}\r");
  ASSERT_NE(ParseTag(), nullptr);
}

TEST(Switchlet, KeepsOrDropsTheBody) {
  struct Case { std::string text, first, second, want; };
  const Case cases[] = {
      {"a<if flag=\"@mode\" value=\"edit\">Edit</if>b", "mode=edit", "", "aEditb"},
      {"a<if flag=\"@mode\" value=\"edit\">Edit</if>b", "mode=view", "", "ab"},
      {"a<if flag=\"@mode\" value=\"edit\">Edit</if>b", "", "", "ab"},
      {"<if flag=\"@user\" have=\"1\">Hello</if>", "x=1\r\nuser=ann", "", "Hello"},
      {"<if flag=\"@user\" have=\"1\">Hello</if>", "", "", ""},
      {"<if flag=\"@user\" have=\"0\">Log in</if>", "", "", "Log in"},
      {"<if flag=\"@user\" have=\"0\">Log in</if>", "user=ann", "", ""},
      // The first list wins; lines may end with CR, LF or CR LF.
      {"<if flag=\"@m\" value=\"1\">one</if>", "m=1\n", "m=2", "one"},
      {"<if flag=\"@m\" value=\"2\">two</if>", "a=0\rm=1", "m=2", ""},
      {"<if flag=\"@m\" value=\"2\">two</if>", "", "m=2\r\n", "two"},
      // An empty line is an entry with an empty name: its token "@" takes every "@" away.
      {"<if flag=\"@user\" have=\"1\">Hello</if>", "x=1\r\n\r\ny=2", "", "Hello"},
      {"<if flag=\"@user\" have=\"1\">Hello</if>", "x=1\r\ny=2\r\n", "", ""},
      // Values are encoded before the comparison.
      {"<if flag=\"@m\" value=\"a;b\">x</if>", "m=a;b", "", ""},
      {"<if flag=\"@m\" value=\"a%3Bb\">x</if>", "m=a;b", "", "x"},
      {"<if flag=\"@m\" have=\"yes\">x</if>", "m=1", "", ""},
      {"<if flag=\"@m\" have=\" 1\">x</if>", "m=1", "", ""},
      {"<if Flag=\"@m\" have=\"0\">x</if>", "m=1", "", "x"},  // no flag attribute: empty
      {"<if flag=\"@mode\" value=\"\">Default</if>", "", "", "Default"},
      // Line breaks after the element go with it; the body is trimmed; nested ones stay.
      {"<if flag=\"1\" value=\"1\">\r\n  body \r\n</if>\r\n\r\nnext", "", "", "bodynext"},
      {"<if flag=\"1\" value=\"1\">a<if flag=\"2\" value=\"2\">b</if>c</if>", "", "", "a<if flag=\"2\" value=\"2\">b</if>c"},
      {"no element here", "", "", "no element here"},
      {"<if flag=\"1\" value=\"1\">no end", "", "", "no end"},  // the opening tag alone leaves
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text, c.first.c_str(), c.second.c_str()), c.want) << c.text;
}

TEST(Switchlet, APositionPastTheTextStillTakesTheElementOut) {
  char* buffer = strdup("<if flag=\"1\" value=\"1\">x</if>");
  EXPECT_EQ(ParseTag()(&buffer, 1000, "", ""), 1);
  EXPECT_STREQ(buffer, "x");  // inserted at the end of the text
  std::free(buffer);
}

}  // namespace
}  // namespace tessera
