// Fuzzes switchlet's parseTag: the input is the page text, a NUL, the first parameter lines, a
// NUL, the second; the position is the first "<if" (or a byte of the input). The text never grows
// beyond what it held, and the new buffer replaces the caller's. Parameters whose values could
// make the flag's substitution large (a value holding tokens multiplies the text with every
// entry, up to the substitution's 64 MiB limit) are skipped: those runs cost about a second each
// and find nothing the parameter tests do not cover.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "parser/ParamList.h"
#include "plugins/TesseraPlugin.h"

namespace {

using tessera::TParamList;

// Whether substituting the two lists into a text of `text` (or any part of it) could build more
// than `limit` bytes: every token starts with an "@", so each entry replaces at most as many
// tokens as the text holds "@"s.
bool SubstitutionMayExceed(std::string_view text, const TParamList& a, const TParamList& b, double limit) {
  double size = static_cast<double>(text.size());
  double ats = static_cast<double>(std::count(text.begin(), text.end(), '@'));
  for (const TParamList* list : {&a, &b}) {
    for (const std::string& entry : *list) {
      if (ats == 0) return false;
      const double token = 1.0 + static_cast<double>(TParamList::EntryName(entry).size());
      const auto found = list->Find(TParamList::EntryName(entry));
      const std::string_view value = found ? TParamList::EntryValue((*list)[*found]) : std::string_view();
      double length = 0, valueAts = 0;
      for (char c : value) {
        length += (c == '"' || c == '\'' || c == ';') ? 3 : 1;  // values go in quoted
        valueAts += c == '@';
      }
      const double hits = std::min(ats, size / token);
      size += hits * std::max(0.0, length - token);
      ats += hits * std::max(0.0, valueAts - 1);
      if (size > limit) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string::npos ? std::string::npos : input.find('\0', a + 1);
  const std::string text = input.substr(0, a);
  const std::string first = a == std::string::npos ? "" : input.substr(a + 1, b - a - 1);
  const std::string second = b == std::string::npos ? "" : input.substr(b + 1);
  if (SubstitutionMayExceed(text, TParamList::FromLines(first), TParamList::FromLines(second), 1 << 20)) return 0;
  const std::size_t at = text.find("<if");
  const int32_t from = at != std::string::npos ? static_cast<int32_t>(at + 1) : static_cast<int32_t>(size % 7);

  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  if (parseTag(&buffer, from, first.c_str(), second.c_str()) != 1) abort();
  if (std::strlen(buffer) > text.size()) abort();
  std::free(buffer);
  return 0;
}
