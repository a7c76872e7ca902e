// Fuzzes the tag text operations: the first byte picks the operation and its small arguments,
// the rest is split at the first NUL into a name or list text and the text operated on.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "parser/ParserFuncs.h"

using namespace tessera;

// The low three bits of the first byte choose the case, bit 3 doubles as a flag, and op >> 3 or op
// >> 4 gives a small number: 0x2B runs case 3 with the flag on. Where a result is dropped, the
// call only has to return without crashing or throwing; abort marks a broken rule on a result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t op = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string head = cut == std::string::npos ? std::string("X") : rest.substr(0, cut);
  std::string text = cut == std::string::npos ? rest : rest.substr(cut + 1);
  const std::size_t original = text.size();

  switch (op % 8) {
    case 0: {
      std::string body = ExtractTagBody(head, text, (op & 8) != 0);
      if (text.size() > original || body.size() > original) abort();
      break;
    }
    case 1: {
      // Adding two keeps the divisor above zero for an empty text and lets start reach one past
      // the end.
      const std::size_t start = (op >> 3) % (text.size() + 2);
      std::string tag = CutOpenTag(head, text, start);
      if (tag.size() + text.size() > original) abort();
      GetOpenTagText(start, rest, head);
      break;
    }
    case 2:
      for (int n = 0; n < 4; ++n) GetItem(text, n, head.empty() ? ';' : head[0]);
      GetKeyedItem(head, text, ',', ':');
      break;
    case 3: {
      TParamList list;
      ParseParamList(head, list, false, ';');
      ParseParamList(text, list, (op & 8) != 0, ';');
      break;
    }
    case 4: {
      TParamList a, b;
      ParseParamList(head, a, false, ';');
      ParseParamList(text.substr(0, text.size() / 2), b, false, ';');
      try {
        SubstituteParams(a, b, text, (op & 8) ? TSubstitution::EncodeValues : TSubstitution::Plain);
      } catch (const std::length_error&) {
      }
      break;
    }
    case 5:
      GetAttr(head, text);
      FindTagStart(head, text);
      FindCharFrom('>', op >> 3, text);
      break;
    case 6: {
      // The round trip is asked only of text without these escapes: a literal %22 would decode to
      // a quote that encoding never wrote.
      const bool encodedAlready = text.find("%22") != std::string::npos ||
                                  text.find("%27") != std::string::npos ||
                                  text.find("%3B") != std::string::npos;
      if (!encodedAlready && DecodeQuotes(EncodeQuotes(text)) != text) abort();
      std::string escaped = EscapeChars(op >> 3, text, QuoteChars);
      // First byte 0x0E gives 1 here and is checked; 0x16 gives 2 and is exempt, as 0 is.
      if (escaped.find('\'') != std::string::npos && (op >> 3) != 0 && (op >> 3) != 2) abort();
      std::vector<std::string> parts;
      SplitStatements(text, parts);
      break;
    }
    default:
      ReplaceWord(text, head, "v", WordEndChars, (op & 8) != 0, op >> 4);
      // When the input had a NUL, rest begins with head, so the third argument contains the name
      // passed as the second.
      SubstituteField(text, head, rest);
      ReplaceColonParam(text, head, op >> 4, "x");
      WordAfterChar(':', text);
      break;
  }
  return 0;
}
