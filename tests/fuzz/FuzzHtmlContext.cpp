// Fuzzes the HTML context scanner and its escapers. The text before the first NUL-free line
// break is the template, the rest a value. Feeding the text in two pieces gives the context
// feeding it whole gives; a value written where the template ends never brings a "<" and, fed
// to the scanner, leaves the place it was written in (only a URL may move on to its query).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "parser/HtmlContext.h"

using namespace tessera;

namespace {

bool NamePlace(THtmlState s) {
  return s == THtmlState::Tag || s == THtmlState::AttrName || s == THtmlState::AfterAttrName ||
         s == THtmlState::BeforeValue;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view tmpl = input.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  THtmlScanner whole;
  whole.Feed(tmpl);
  const std::size_t split = size == 0 ? 0 : data[0] % (tmpl.size() + 1);
  THtmlScanner pieces;
  pieces.Feed(tmpl.substr(0, split));
  for (const char c : tmpl.substr(split)) pieces.Feed(c);
  if (!(pieces.Context() == whole.Context())) std::abort();

  const THtmlContext before = whole.Context();
  const std::string written = Escaped(before, value);
  if (written.find('<') != std::string::npos) std::abort();
  if (value.empty() || NamePlace(before.State)) return 0;
  const THtmlContext after = AfterValue(before);
  THtmlScanner fed = whole;
  fed.Feed(written);
  const THtmlContext& got = fed.Context();
  if (got.State != after.State || got.Delim != after.Delim || got.AttrKind != after.AttrKind ||
      got.Js != after.Js || got.Css != after.Css)
    std::abort();
  return 0;
}
