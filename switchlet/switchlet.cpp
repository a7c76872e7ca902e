// Folder switchlet/: the conditional tag library plug-in. It includes parser/ and the plain C
// header of plugins/, and nothing of the server.
//
// switchlet, the conditional tag library: expands <if flag="..." have="0|1" value="...">text</if>
// through parseTag. No state between calls.
#include <cstdlib>
#include <cstring>
#include <string>

#include "parser/ParserFuncs.h"
#include "plugins/TesseraPlugin.h"

namespace {

using namespace tessera;

std::string Expand(std::string s, std::size_t from, const TParamList& first, const TParamList& second) {
  if (from < 1 || from > s.size()) from = s.size() + 1;
  const std::size_t gt = from + 3 <= s.size() ? FindCharFrom('>', from + 3, s) : 0;
  const std::string tag = gt ? s.substr(from - 1, gt - from + 1) : std::string();
  std::string flag = SubstituteParams(first, second, GetAttr("flag", tag), TSubstitution::EncodeValues);
  const std::string value = GetAttr("value", tag);
  const std::string have = GetAttr("have", tag);
  if (!flag.empty() && flag[0] == '@') flag.clear();  // a parameter that was not supplied
  const std::string body = ExtractTagBody("if", s, true);
  const bool keep = (!flag.empty() && have == "1") || (flag.empty() && have == "0") ||
                    (flag == value && have.empty());
  if (keep) s.insert(std::min(from - 1, s.size()), body);
  return s;
}

}  // namespace

extern "C" {

const char* getName(void) { return "if"; }

const char* getDesc(void) { return "<if flag=\"value\" have=\"0|1\" value=\"value\">text</if>"; }

uint8_t parseTag(char** TextRef, int32_t From, const char* FirstParams, const char* SecondParams) {
  if (!TextRef) return 1;
  std::string text = *TextRef ? *TextRef : "";
  try {
    text = Expand(std::move(text), From < 1 ? 0 : static_cast<std::size_t>(From),
                  TParamList::FromLines(FirstParams ? FirstParams : ""),
                  TParamList::FromLines(SecondParams ? SecondParams : ""));
  } catch (...) {
    // Nothing is reported: the text stays as it was.
    text = *TextRef ? *TextRef : "";
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return 1;  // keep the caller's buffer: it is still valid
  std::memcpy(out, text.c_str(), text.size() + 1);
  std::free(*TextRef);
  *TextRef = out;
  return 1;
}

}  // extern "C"
