// The site's character set: code page 1251 (the server's own texts are written in it) or UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tessera {

enum class TCharset { Cp1251, Utf8 };

// The charset a `Site_Charset` value names: "utf-8" (or "utf8", any case) is UTF-8, anything
// else code page 1251.
TCharset CharsetOf(std::string_view name);
// Whether a `Site_Charset` value names a charset the site can be in: "utf-8", "utf8",
// "windows-1251" or "cp1251", any case (anything else is served as code page 1251).
bool IsSiteCharsetName(std::string_view name);

// The name a reply's Content-Type gives: "windows-1251" or "utf-8".
std::string_view CharsetName(TCharset charset);

// Code page 1251 text as UTF-8 (ASCII unchanged; the one unassigned byte 0x98 becomes U+FFFD).
std::string Cp1251ToUtf8(std::string_view text);

// A text of the server's own, stored as code page 1251 and converted to UTF-8 once, when it is
// made; kept as a static beside the constant it is made from.
class TOwnText {
 public:
  explicit TOwnText(std::string_view cp1251) : cp1251_(cp1251), utf8_(Cp1251ToUtf8(cp1251)) {}
  // The text in the site's charset.
  std::string_view In(TCharset charset) const { return charset == TCharset::Utf8 ? utf8_ : cp1251_; }

 private:
  std::string cp1251_, utf8_;
};

}  // namespace tessera
