// Fuzzes the development panel: reading a data library's error block out of any reply, and the
// panel of a failure built from any text, whose every "<" must come from the panel's own markup
// (the same text with its "<" bytes replaced gives a panel with as many).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pages/PageFailures.h"

using namespace tessera;

namespace {

std::size_t Lts(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '<';
  return n;
}

std::string PanelOf(const std::string& text, int line, int column) {
  TPageFailure f{"database error", text};
  f.Statement = text;
  f.Tag = text.substr(0, 40);
  // A value with neither "<" nor "x" stands at the same places in both texts.
  if (text.size() > 4) {
    const std::string value = text.substr(text.size() / 2, 3);
    if (value.find_first_of("<x") == std::string::npos) f.Values.emplace_back("id", value);
  }
  f.ErrorLine = line;
  f.ErrorColumn = column;
  return FailurePanels({f});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string message;
  int line = 0, column = 0;
  if (ReadDatabaseErrorBlock(text, message, line, column) && message.size() > text.size()) std::abort();
  std::string plain = text;
  for (char& c : plain)
    if (c == '<') c = 'x';
  if (Lts(PanelOf(text, line % 50, column % 80)) != Lts(PanelOf(plain, line % 50, column % 80))) std::abort();
  return 0;
}
