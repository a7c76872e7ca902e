// Field values from a data library: every tag name the pages know (built-in or of a loaded tag
// library) is disarmed in them, the template's own tags are kept.
#include "pages/LibraryReply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/TagLibraryUnit.h"
#include "tests/pages/PageFixture.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// A tag library folder holding the test library named "ФЕЙК" (code page 1251).
class GuardedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path / "lib-tag");
    fs::copy_file(FAKE_LIBS "/fake_first.so", dir_.Path / "lib-tag/fake_first.so");
    libs_ = std::make_unique<TTagLibList>((dir_.Path / "lib-tag").string());
    ASSERT_EQ(libs_->Items().size(), 1u);
  }
  test::TTempDir dir_;
  std::unique_ptr<TTagLibList> libs_;
};

TEST_F(GuardedNames, EveryTagNameIsDisarmedOtherMarkupStays) {
  const std::vector<std::string> names = GuardedTagNames(libs_.get());
  struct Case { std::string text, want; };
  const Case cases[] = {
      {"<SQL2>x</SQL2>", "&lt;SQL2>x&lt;/SQL2>"},
      {"< sql2\tconnect=\"c\">", "&lt; sql2\tconnect=\"c\">"},
      {"</ If >", "&lt;/ If >"},
      {"<SETVAR", "&lt;SETVAR"},
      {"<include/><Menu@x><dbform\r\n<DBACTION><sql>", "&lt;include/>&lt;Menu@x>&lt;dbform\r\n&lt;DBACTION>&lt;sql>"},
      {"<\xF4\xE5\xE9\xEA a>b</\xD4\xC5\xC9\xCA>", "&lt;\xF4\xE5\xE9\xEA a>b&lt;/\xD4\xC5\xC9\xCA>"},  // "фейк", "ФЕЙК"
      {"<b><iframe src=x><SQL2x><SQLITE><IFRAME><\xF4\xE5\xE9\xEA\xE0>", "<b><iframe src=x><SQL2x><SQLITE><IFRAME><\xF4\xE5\xE9\xEA\xE0>"},
      {"a < b <<IF>", "a < b <&lt;IF>"},
  };
  for (const Case& c : cases) EXPECT_EQ(DisarmTags(c.text, names), c.want) << c.text;
}

TEST_F(GuardedNames, TheTemplatesTagsRunAndTheFieldsTagsAreShown) {
  const TReplyGuard guard(libs_.get());
  const std::string marked = guard.MarkTemplate("<if flag=\"@A\">@B</if><b>@C</b>< SQL2 x>@A</SQL2>");
  EXPECT_EQ(marked.find("<if"), std::string::npos);  // the template's "<" carries the mark
  // The library fills the fields; what they spell stays text, whatever comes after them.
  std::string reply = marked;
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"@A", "<IF>"}, {"@B", "</if>x<"},
                                     {"@C", "<i>"}}) {
    for (std::size_t at; (at = reply.find(token)) != std::string::npos;) reply.replace(at, token.size(), value);
  }
  EXPECT_EQ(guard.Restore(reply),
            "<if flag=\"&lt;IF>\">&lt;/if>x<</if><b><i></b>< SQL2 x>&lt;IF></SQL2>");
  // Data that copies another call's mark gains nothing: each call has its own.
  const TReplyGuard other(libs_.get());
  const std::string forged = other.Restore(guard.MarkTemplate("<SQL2>"));
  EXPECT_NE(forged, "<SQL2>");
  EXPECT_EQ(DisarmTags(forged, GuardedTagNames(libs_.get())), forged);  // spells no tag
}

// A reply is searched for "<" several bytes at a time: wherever a tag of the data falls, at the
// start, across or at the end of such a stretch, it is disarmed as DisarmTags disarms it.
TEST_F(GuardedNames, DataTagsAreFoundAtEveryOffset) {
  const TReplyGuard guard(libs_.get());
  const std::vector<std::string> names = GuardedTagNames(libs_.get());
  for (const std::string tail : {"<IF>", "<b><SQL2 a></sql2><", "<</IF", "<"}) {
    for (std::size_t offset = 0; offset <= 33; ++offset) {
      const std::string reply = std::string(offset, 'x') + tail + std::string(offset % 3, '<');
      EXPECT_EQ(guard.Restore(reply), DisarmTags(reply, names)) << reply;
    }
  }
}

}  // namespace
}  // namespace tessera
