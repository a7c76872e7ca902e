// A number's digits with a fixed count of decimal places, for the dialect's to_char.
#pragma once

#include <array>
#include <string_view>

namespace tessera::dbgate {

using TDigitBuffer = std::array<char, 400>;

// The digits of `value` (not negative) with `decimals` places, as "%.*f" writes them: the exact
// binary value correctly rounded, ties to even. The text lies in `buf`.
std::string_view FixedDigits(double value, int decimals, TDigitBuffer& buf);

// The same by the general conversion alone (what FixedDigits falls back to).
std::string_view FixedDigitsPlain(double value, int decimals, TDigitBuffer& buf);

}  // namespace tessera::dbgate
