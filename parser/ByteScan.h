// SPEED: the one byte scanner of the project. Markup is scanned for a few bytes ("<", ">", the
// first letters of tag names) again and again, so the scanner looks at a block of 64 bytes at
// once and answers with a mask: bit i stands for byte i of the block. The vector code (SSE2) is
// written once here; its plain twin is beside it, used where there are no vector instructions,
// and a fuzz target (tests/fuzz/FuzzByteScan.cpp) holds the two against each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessera {

// The bytes a block mask covers; every call reads exactly this many bytes at its pointer.
constexpr std::size_t kScanBlock = 64;
// The bytes a near look covers (NearBits): the next "<" of markup is seldom further away.
constexpr std::size_t kNearBlock = 16;

// A set of up to 16 byte values compared with bit 0x20 set (a letter and its other case differ in
// that bit, so a set of upper-case letters finds both cases). A set that would hold more is not
// usable and matches every byte.
struct TFoldedSet {
  std::array<unsigned char, 16> Bytes{};
  std::size_t Count = 0;
  bool Usable = true;
  void Add(unsigned char b) {
    const auto folded = static_cast<unsigned char>(b | 0x20);
    for (std::size_t i = 0; i < Count; ++i)
      if (Bytes[i] == folded) return;
    if (Count == Bytes.size()) {
      Usable = false;
      return;
    }
    Bytes[Count++] = folded;
  }
  bool Has(unsigned char b) const {
    if (!Usable) return true;
    const auto folded = static_cast<unsigned char>(b | 0x20);
    for (std::size_t i = 0; i < Count; ++i)
      if (Bytes[i] == folded) return true;
    return false;
  }
};

namespace scan_plain {

// The bytes of the block at `p` equal to `c`.
inline std::uint64_t BlockBits(const char* p, char c) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kScanBlock; ++i)
    if (p[i] == c) bits |= std::uint64_t{1} << i;
  return bits;
}

// The bytes of the block at `p` that are in `set`.
inline std::uint64_t BlockBitsIn(const char* p, const TFoldedSet& set) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kScanBlock; ++i)
    if (set.Has(static_cast<unsigned char>(p[i]))) bits |= std::uint64_t{1} << i;
  return bits;
}

// The bytes of the kNearBlock bytes at `p` equal to `c`.
inline std::uint32_t NearBits(const char* p, char c) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kNearBlock; ++i)
    if (p[i] == c) bits |= std::uint32_t{1} << i;
  return bits;
}

}  // namespace scan_plain

#if defined(__SSE2__)
namespace scan_sse2 {

inline std::uint64_t Gather(__m128i a, __m128i b, __m128i c, __m128i d) {
  return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(a))} |
         std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(b))} << 16 |
         std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(c))} << 32 |
         std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(d))} << 48;
}

inline __m128i Load(const char* p, int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
}

inline std::uint64_t BlockBits(const char* p, char c) {
  const __m128i want = _mm_set1_epi8(c);
  return Gather(_mm_cmpeq_epi8(Load(p, 0), want), _mm_cmpeq_epi8(Load(p, 1), want),
                _mm_cmpeq_epi8(Load(p, 2), want), _mm_cmpeq_epi8(Load(p, 3), want));
}

inline std::uint64_t BlockBitsIn(const char* p, const TFoldedSet& set) {
  if (!set.Usable) return ~std::uint64_t{0};
  const __m128i fold = _mm_set1_epi8(0x20);
  __m128i in[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i bytes = _mm_or_si128(Load(p, k), fold);
    __m128i hit = _mm_setzero_si128();
    for (std::size_t i = 0; i < set.Count; ++i)
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(set.Bytes[i]))));
    in[k] = hit;
  }
  return Gather(in[0], in[1], in[2], in[3]);
}

inline std::uint32_t NearBits(const char* p, char c) {
  return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(Load(p, 0), _mm_set1_epi8(c))));
}

}  // namespace scan_sse2
namespace scan_best = scan_sse2;
#else
namespace scan_best = scan_plain;
#endif

// The scanner the code uses: the vector one where there is one.
inline std::uint64_t BlockBits(const char* p, char c) { return scan_best::BlockBits(p, c); }
inline std::uint64_t BlockBitsIn(const char* p, const TFoldedSet& set) { return scan_best::BlockBitsIn(p, set); }
inline std::uint32_t NearBits(const char* p, char c) { return scan_best::NearBits(p, c); }

// The position of the lowest bit of a mask that is not 0, and the mask without it.
inline unsigned LowestBit(std::uint64_t bits) { return static_cast<unsigned>(__builtin_ctzll(bits)); }
inline std::uint64_t WithoutLowest(std::uint64_t bits) { return bits & (bits - 1); }

// The first `c` at or after `from`, or npos. Tags of markup stand a few bytes apart, where a call
// of memchr costs more than the bytes between them: the next few are looked at here first.
inline std::size_t FindByteNear(std::string_view text, std::size_t from, char c) {
  if (from + kNearBlock <= text.size()) {
    if (const std::uint32_t hits = NearBits(text.data() + from, c)) return from + LowestBit(hits);
    from += kNearBlock;
  }
  return text.find(c, from);
}

}  // namespace tessera
