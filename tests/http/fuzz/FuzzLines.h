// Splits a fuzz input into its first N lines (at LF), the last ones empty when it has fewer.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tessera::fuzz {

template <std::size_t N>
std::array<std::string_view, N> FirstLines(std::string_view input) {
  std::array<std::string_view, N> lines{};
  for (auto& line : lines) {
    std::size_t eol = input.find('\n');
    line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  }
  return lines;
}

}  // namespace tessera::fuzz
