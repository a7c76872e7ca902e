// Character classes and the code page 1251 letter-case table shared by the tag text operations.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessera {

// A set of byte values, built at compile time from the bytes it holds.
class TCharSet {
 public:
  constexpr TCharSet() = default;
  constexpr explicit TCharSet(std::string_view members) {
    for (char c : members) bits_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool Has(char c) const { return bits_[static_cast<unsigned char>(c)]; }
  constexpr TCharSet With(std::string_view more) const {
    TCharSet s = *this;
    for (char c : more) s.bits_[static_cast<unsigned char>(c)] = true;
    return s;
  }

 private:
  std::array<bool, 256> bits_{};
};

// Tab, LF, CR, space.
inline constexpr TCharSet BlankChars{std::string_view("\t\n\r ", 4)};
// Where a word (a field token, a ":name" placeholder) ends.
inline constexpr TCharSet WordEndChars{std::string_view("\n\r \"'),/;\\", 10)};
inline constexpr TCharSet QuoteChars{"\"'"};

// Upper case of one byte by code page 1251: ASCII letters and the Cyrillic letters of the
// code page (including the Serbian, Macedonian, Ukrainian and Belarusian ones).
char UpperCp1251(char c);
// Upper case by code page 1251 of a whole text.
std::string UpperCp1251(std::string_view text);
// Upper case of a-z only; every other byte is kept.
std::string UpperAscii(std::string_view text);
// Lower case of A-Z only.
std::string LowerAscii(std::string_view text);
// Case-blind equality by code page 1251.
bool SameTextCp1251(std::string_view a, std::string_view b);
// Equality blind to the case of A-Z only, without a copy of either text.
bool SameAscii(std::string_view a, std::string_view b);

// Removes leading and trailing bytes 0 to 32.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);

}  // namespace tessera
