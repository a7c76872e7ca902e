// Tests of the byte scanner: the vector code against its plain twin, and the near find.
#include "parser/ByteScan.h"

#include <gtest/gtest.h>

#include <string>

namespace tessera {
namespace {

// A text of every byte value at every offset of a block, and a few markup-like stretches.
std::string Sample() {
  std::string text;
  for (int i = 0; i < 600; ++i) text += static_cast<char>((i * 7 + i / 256) & 0xFF);
  text += "<div><span>x</span><IF a=\"1\">< SQL2>\t<Sql>\xC0\xE0</IF>";
  return text;
}

TEST(ByteScan, TheVectorCodeAndItsPlainTwinAgree) {
  const std::string text = Sample();
  TFoldedSet letters, full;
  for (unsigned char b : {'I', 'S', 'D', ' ', '\t'}) letters.Add(b);
  for (int b = 0; b < 40; ++b) full.Add(static_cast<unsigned char>(b * 3));
  EXPECT_FALSE(full.Usable);
  for (std::size_t at = 0; at + kScanBlock <= text.size(); ++at) {
    const char* p = text.data() + at;
    for (char c : {'<', '>', '\0', '\xFF', 'i'}) {
      EXPECT_EQ(BlockBits(p, c), scan_plain::BlockBits(p, c)) << at;
      EXPECT_EQ(NearBits(p, c), scan_plain::NearBits(p, c)) << at;
#if defined(__SSE2__)
      EXPECT_EQ(scan_sse2::BlockBits(p, c), scan_plain::BlockBits(p, c)) << at;
      EXPECT_EQ(scan_sse2::NearBits(p, c), scan_plain::NearBits(p, c)) << at;
#endif
    }
    for (const TFoldedSet* set : {&letters, &full}) {
      EXPECT_EQ(BlockBitsIn(p, *set), scan_plain::BlockBitsIn(p, *set)) << at;
#if defined(__SSE2__)
      EXPECT_EQ(scan_sse2::BlockBitsIn(p, *set), scan_plain::BlockBitsIn(p, *set)) << at;
#endif
    }
  }
  // Both cases of a letter, and only those.
  const std::string word = std::string("iI") + std::string(62, '.');
  EXPECT_EQ(BlockBitsIn(word.data(), letters), 3u);
}

TEST(ByteScan, FindByteNearFindsWhatFindFinds) {
  const std::string text = Sample();
  for (std::size_t from = 0; from <= text.size() + 1; ++from)
    for (char c : {'<', '>', '"', '#'})
      EXPECT_EQ(FindByteNear(text, from, c), text.find(c, from)) << from << c;
}

}  // namespace
}  // namespace tessera
