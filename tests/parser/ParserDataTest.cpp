// Letter case by code page 1251, trimming, and the site's charsets.
#include "parser/ParserData.h"

#include <gtest/gtest.h>

#include "parser/Charset.h"

namespace tessera {
namespace {

// Capitals are checked letter by letter because no single offset fits: 0xE0 goes to 0xC0 (0x20
// lower), 0xB8 to 0xA8 (0x10 lower), but 0xBE to 0xBD (one lower).
TEST(ParserData, UpperCp1251CoversCyrillicAndLeavesOtherBytes) {
  struct Case { std::string in, out; };
  // The row starting with a zero byte needs its explicit length, since a plain literal would end
  // there and compare two empty strings.
  const Case cases[] = {
      {"abc xyz", "ABC XYZ"},
      {"\xE0\xFF", "\xC0\xDF"},          // а я -> А Я
      {"\xB8\xB3\xBF\xBA\xA2", "\xA8\xB2\xAF\xAA\xA1"},  // ё і ї є ў
      {"\x90\x83\x9A\x9F\xBE\xBC\xB4", "\x80\x81\x8A\x8F\xBD\xA3\xA5"},
      {std::string("\x00\x7F\xC0\xD7", 4), std::string("\x00\x7F\xC0\xD7", 4)},  // unchanged
      {"\xB5\xB9", "\xB5\xB9"},  // micro sign and numero sign have no capital
  };
  for (const Case& c : cases) EXPECT_EQ(UpperCp1251(c.in), c.out) << c.in;
  // The ASCII variants must pass bytes from 0x80 up through, even where code page 1251 has a
  // letter.
  EXPECT_EQ(UpperAscii("a\xE0z"), "A\xE0Z");
  EXPECT_EQ(LowerAscii("A\xC0Z"), "a\xC0z");
  EXPECT_TRUE(SameTextCp1251("\xEF\xF0\xE8\xE2\xE5\xF2", "\xCF\xD0\xC8\xC2\xC5\xD2"));
  // Length counts: a shared prefix is not a match.
  EXPECT_FALSE(SameTextCp1251("ab", "abc"));
}

// Only the ends are trimmed, so the blank between a and b stays, and all-blank input gives an
// empty string.
TEST(ParserData, TrimRemovesCodesZeroToThirtyTwo) {
  EXPECT_EQ(Trim(std::string("\x00\x01 \t a b \r\n\x1F", 11)), "a b");
  EXPECT_EQ(Trim("\x7F" "x"), "\x7F" "x");  // 127 is not trimmed
  EXPECT_EQ(Trim("   "), "");
}

TEST(ParserData, CharacterSets) {
  for (char c : std::string("\t\n\r ")) EXPECT_TRUE(BlankChars.Has(c));
  EXPECT_FALSE(BlankChars.Has('\f'));
  for (char c : std::string("\n\r \"'),/;\\")) EXPECT_TRUE(WordEndChars.Has(c)) << c;
  // Tab is where the two sets differ: it is in BlankChars but does not end a word.
  EXPECT_FALSE(WordEndChars.Has('\t'));
  EXPECT_FALSE(WordEndChars.Has('.'));
  EXPECT_TRUE(QuoteChars.Has('"') && QuoteChars.Has('\''));
}

}  // namespace
TEST(Charset, NamesAndCodePage1251ToUtf8) {
  EXPECT_EQ(CharsetOf("UTF-8"), TCharset::Utf8);
  EXPECT_EQ(CharsetOf(" utf8 "), TCharset::Utf8);
  EXPECT_EQ(CharsetOf("windows-1251"), TCharset::Cp1251);
  // An empty name falls back to code page 1251.
  EXPECT_EQ(CharsetOf(""), TCharset::Cp1251);
  EXPECT_EQ(CharsetName(TCharset::Utf8), "utf-8");
  // One byte may become one, two or three: 0x80 gives two, 0x96 three.
  struct Case { std::string cp1251, utf8; };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"\xCE\xF8\xE8\xE1\xEA\xE0", "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},  // Ошибка
      {"\xA8\xB8", "\xD0\x81\xD1\x91"},                                      // Ёё
      {"\x80\x96\xB9", "\xD0\x82\xE2\x80\x93\xE2\x84\x96"},                // Ђ – №
      {"\x98", "\xEF\xBF\xBD"},                                               // unassigned
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(Cp1251ToUtf8(c.cp1251), c.utf8) << c.cp1251;
  const TOwnText own("\xC4\xE0");  // Да
  EXPECT_EQ(own.In(TCharset::Cp1251), "\xC4\xE0");
  EXPECT_EQ(own.In(TCharset::Utf8), "\xD0\x94\xD0\xB0");
}

}  // namespace tessera
