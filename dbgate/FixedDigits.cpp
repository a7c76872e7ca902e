// A number's digits with a fixed count of decimal places.
#include "dbgate/FixedDigits.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tessera::dbgate {

std::string_view FixedDigitsPlain(double value, int decimals, TDigitBuffer& buf) {
  // to_chars gives printf's text without its set-up; snprintf stays for what does not fit,
  // where it cuts the text short.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size() - 1, value, std::chars_format::fixed, decimals);
  if (ec == std::errc()) return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
  return std::string_view(buf.data());
}

// Speed: with few places and value * 10^places below 2^53, the rounded value is an integer
// found exactly: the product's rounding error comes exactly from fma, and it decides only a
// product that lies exactly half way, being far smaller than the product's distance from any
// other half. The digits are then that integer's, with the point put in. Anything else goes
// the plain way (a test compares the two).
std::string_view FixedDigits(double value, int decimals, TDigitBuffer& buf) {
  static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (decimals < 0 || decimals > 9 || !(value >= 0) || !(value * kTens[decimals] < 9.0e15))
    return FixedDigitsPlain(value, decimals, buf);
  const double scale = kTens[decimals];
  const double product = value * scale;
  const double error = std::fma(value, scale, -product);  // value * scale == product + error exactly
  const double whole = std::floor(product);
  const double part = product - whole;  // exact: product < 2^53
  std::uint64_t n = static_cast<std::uint64_t>(whole);
  if (part > 0.5 || (part == 0.5 && (error > 0 || (error == 0 && (n & 1) != 0)))) ++n;
  // The integer's digits, at least decimals + 1 of them, with the point before the last decimals.
  char digits[24];
  const std::size_t count = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  const std::size_t places = static_cast<std::size_t>(decimals);
  const std::size_t zeros = count < places + 1 ? places + 1 - count : 0;
  const std::size_t intDigits = zeros + count - places;
  char* o = buf.data();
  for (std::size_t k = 0; k < zeros + count; ++k) {
    if (k == intDigits) *o++ = '.';
    *o++ = k < zeros ? '0' : digits[k - zeros];
  }
  return std::string_view(buf.data(), static_cast<std::size_t>(o - buf.data()));
}

}  // namespace tessera::dbgate
