// The file reply rules at their edges: dates in the three forms, range spellings, entity tag
// lists, validators of one file's versions.
#include <gtest/gtest.h>

#include "http/FileReply.h"

namespace tessera {
namespace {

// The three spellings of one moment must give the same number, with the two-digit year 94 read as
// 1994. Each refused text breaks one thing: a missing zone, day 32, an unknown month, hour 25,
// missing seconds, or a year too large for a number.
TEST(ParseHttpDate, ReadsTheThreeFormsAndRefusesTheRest) {
  const std::time_t moment = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(HttpDate(moment), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHttpDate(text), moment) << text;
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT",
                           "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49 GMT", "Sun, 06 Nov 99999999999999999999 08:49:37 GMT"})
    EXPECT_FALSE(ParseHttpDate(text)) << text;
}

// The moments sit at calendar edges: the epoch, the leap day of 2000, the last second of a year
// and the last second that a four-digit year can hold. Each is written and read back, so the two
// functions are held to each other.
TEST(HttpDate, WritesEveryFieldWithItsZerosAndTheETagNamesTheVersion) {
  struct Case {
    std::time_t moment;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDate(c.moment), c.text) << c.moment;
    EXPECT_EQ(ParseHttpDate(c.text), c.moment) << c.text;
  }
  EXPECT_EQ(StrongETag({0, 0, 0, 0}), "\"0-0-0-0\"");
  // The tag is size, seconds, nanoseconds and inode in hexadecimal, without leading zeros: 1024
  // becomes 400 and 999999999 becomes 3b9ac9ff. The inode uses all 64 bits, so a signed or
  // narrower conversion would show here.
  EXPECT_EQ(StrongETag({1024, 0x5f5e100, 999999999, 0xfedcba9876543210}),
            "\"400-5f5e100-3b9ac9ff-fedcba9876543210\"");
}

// Against a file of 10 bytes, "bytes=-3" starts at 10 - 3 = 7, and a longer suffix starts at 0. An
// end past the file is cut to 9, but a start at 10 is unsatisfiable. Malformed ranges, lists and
// other units give the whole file, as does a start too large for 64 bits.
TEST(ParseRange, ReadsOneRangeAndLeavesTheRestToTheWholeFile) {
  using K = TByteRange::TKind;
  struct Case {
    const char* header;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-0", K::Part, 0, 0},         {"bytes=5-", K::Part, 5, 9},
      {"bytes=-3", K::Part, 7, 9},          {"bytes=-30", K::Part, 0, 9},
      {"Bytes=2-4", K::Part, 2, 4},         {"bytes=8-99999999999999999", K::Part, 8, 9},
      {"bytes=10-", K::Unsatisfiable, 0, 0}, {"bytes=-0", K::Unsatisfiable, 0, 0},
      {"bytes=4-2", K::Whole, 0, 0},        {"bytes=1-2,3-4", K::Whole, 0, 0},
      {"bytes=x-2", K::Whole, 0, 0},        {"bytes=-", K::Whole, 0, 0},
      {"items=1-2", K::Whole, 0, 0},        {"bytes=99999999999999999999-", K::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    TByteRange r = ParseRange(c.header, 10);
    EXPECT_EQ(r.Kind, c.kind) << c.header;
    // First and Last are checked only for a part; the zeros in the other rows are fillers.
    if (c.kind == K::Part) {
      EXPECT_EQ(r.First, c.first) << c.header;
      EXPECT_EQ(r.Last, c.last) << c.header;
    }
  }
}

// A thread keeps the validators of the files it answered: each version of a file, and each of
// two files that share a place among them, still gets its own.
TEST(AnswerFile, NamesEachVersionItIsAskedFor) {
  // The fields are size, seconds, nanoseconds and inode. The rows below change one at a time, and
  // the first version returns at the end, after the others may have taken its place.
  const TFileVersion first{100, 784111777, 5, 7};
  const TFileVersion versions[] = {
      first,
      {101, 784111777, 5, 7},   // grown within the same instant
      {100, 784111778, 5, 7},   // touched a second later
      {100, 784111777, 6, 7},   // touched within the same second
      {100, 784111777, 5, 23},  // another file (in the same place among those kept)
      first,
  };
  for (const auto& v : versions) {
    TFileAnswer answer = AnswerFile({}, v);
    // An assertion that stops the test, because the lines below index into the headers: the tag is
    // second, the modification date third.
    ASSERT_EQ(answer.Headers.size(), 3u);
    EXPECT_EQ(answer.Headers[1].second, StrongETag(v)) << v.Size << " " << v.ModifiedNanoseconds << " " << v.Inode;
    EXPECT_EQ(answer.Headers[2].second, HttpDate(v.ModifiedSeconds)) << v.ModifiedSeconds;
    // Revalidation compares with the version at hand, not one kept before it.
    TFileConditions revalidation;
    revalidation.IfNoneMatch = StrongETag(first);
    // The client holds the first version's tag, so only the first and last rows give 304; the four
    // between them must give 200.
    EXPECT_EQ(AnswerFile(revalidation, v).Status, v == first ? 304 : 200) << v.Size;
  }
}

// If-Match compares strongly, so a weak tag fails even with the same text. When it is present the
// date is not looked at: 08:49:36 alone gives 412, but beside a matching tag it gives 200. An
// unreadable date counts as no condition.
TEST(AnswerFile, PreconditionsComeFirstAndFailWith412AndNoValidators) {
  const TFileVersion file{100, 784111777, 5, 7};  // modified Sun, 06 Nov 1994 08:49:37 GMT
  const std::string tag = StrongETag(file);
  struct Case {
    const char* what;
    std::string ifMatch, ifUnmodifiedSince, ifNoneMatch;
    int status;
  } cases[] = {
      {"no preconditions", "", "", "", 200},
      {"If-Match of this version", tag, "", "", 200},
      {"If-Match among others", "\"x\", " + tag, "", "", 200},
      {"If-Match *", "*", "", "", 200},
      {"If-Match of another version", "\"x\"", "", "", 412},
      {"If-Match weak", "W/" + tag, "", "", 412},  // the strong comparison
      {"If-Unmodified-Since later", "", "Sun, 06 Nov 1994 08:49:38 GMT", "", 200},
      {"If-Unmodified-Since the same second", "", "Sun, 06 Nov 1994 08:49:37 GMT", "", 200},
      {"If-Unmodified-Since earlier", "", "Sun, 06 Nov 1994 08:49:36 GMT", "", 412},
      {"If-Unmodified-Since no date", "", "yesterday", "", 200},
      {"If-Match wins over If-Unmodified-Since", tag, "Sun, 06 Nov 1994 08:49:36 GMT", "", 200},
      {"then If-None-Match", tag, "", tag, 304},
  };
  for (const auto& c : cases) {
    TFileConditions conditions;
    conditions.IfMatch = c.ifMatch;
    conditions.IfUnmodifiedSince = c.ifUnmodifiedSince;
    conditions.IfNoneMatch = c.ifNoneMatch;
    const TFileAnswer answer = AnswerFile(conditions, file);
    EXPECT_EQ(answer.Status, c.status) << c.what;
    // Holds in both directions: 412 carries no headers, while 200 and 304 must have some.
    EXPECT_EQ(answer.Headers.empty(), c.status == 412) << c.what;
  }
}

TEST(AnswerFile, ACodedBodyHasItsOwnTagAndNoRanges) {
  const TFileVersion file{100, 784111777, 5, 7};
  TFileConditions ranged;
  ranged.Range = "bytes=0-9";
  const TFileAnswer coded = AnswerFile(ranged, file, "br");
  EXPECT_EQ(coded.Status, 200);
  // The length is still the plain file's size: AnswerFile gets the version and the coding's name,
  // but no coded body to measure.
  EXPECT_EQ(coded.Length, 100u);
  ASSERT_EQ(coded.Headers.size(), 3u);
  EXPECT_EQ(coded.Headers[0], (std::pair<std::string, std::string>("Accept-Ranges", "none")));
  std::string tag = StrongETag(file);
  // Inserting at size() - 1 puts the suffix before the closing quote.
  tag.insert(tag.size() - 1, "-br");
  EXPECT_EQ(coded.Headers[1].second, tag);
  // Revalidated by its own tag, not the plain one's.
  TFileConditions again;
  again.IfNoneMatch = tag;
  EXPECT_EQ(AnswerFile(again, file, "br").Status, 304);
  again.IfNoneMatch = StrongETag(file);
  EXPECT_EQ(AnswerFile(again, file, "br").Status, 200);
  // The same conditions without a coding give 206, so it was the coding that switched the range
  // off above.
  EXPECT_EQ(AnswerFile(ranged, file).Status, 206);
}

// The weak comparison ignores the W/ prefix. A comma inside quotes belongs to the tag, so "a,b" is
// one tag and does not match "b".
TEST(NoneMatchHits, ComparesTagsOfAListWeakly) {
  EXPECT_TRUE(NoneMatchHits("*", "\"a\""));
  EXPECT_TRUE(NoneMatchHits("\"x\", W/\"a\"", "\"a\""));
  EXPECT_TRUE(NoneMatchHits("\"a,b\", \"c\"", "\"c\""));
  EXPECT_FALSE(NoneMatchHits("\"a,b\"", "\"b\""));
  EXPECT_FALSE(NoneMatchHits("", "\"a\""));
}

}  // namespace
}  // namespace tessera
