// Fuzzes how parameter values are kept: the parameter list's name index against a plain scan,
// and origin-aware parsing of a params attribute, where a request value must stay one value.
// The input is split at its first NUL into list operations and a request value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pages/PageTypes.h"
#include "pages/SqlTags.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

using namespace tessera;

namespace {

// The lookup rule written as a scan, to hold the indexed list to.
std::optional<std::size_t> ScanFind(const std::vector<std::string>& entries, std::string_view name) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].find('=') != std::string::npos && SameTextCp1251(TParamList::EntryName(entries[i]), name))
      return i;
  return std::nullopt;
}

// Each byte pair is one operation on a list and a model of it: the first picks the kind, the
// second a short name (one of a few, so names repeat, in both letter cases).
void CheckIndex(std::string_view ops) {
  static const std::string names[] = {"a", "A", "b", "\xE8", "\xC8", "", "a b", "id"};
  TParamList list;
  std::vector<std::string> model;
  for (std::size_t i = 0; i + 1 < ops.size(); i += 2) {
    const unsigned kind = static_cast<unsigned char>(ops[i]);
    const std::string& name = names[static_cast<unsigned char>(ops[i + 1]) % std::size(names)];
    const std::string value = kind & 0x10 ? std::string() : std::to_string(i);
    switch (kind % 4) {
      case 0:
        list.Set(name, value, TOrigin::Request);
        if (auto at = ScanFind(model, name)) {
          if (value.empty()) model.erase(model.begin() + static_cast<std::ptrdiff_t>(*at));
          else model[*at] = name + "=" + value;
        } else if (!value.empty()) {
          model.push_back(name + "=" + value);
        }
        break;
      case 1:
        list.Append(kind & 0x20 ? name : name + "=" + value);
        model.push_back(list[list.Count() - 1]);
        break;
      case 2:
        if (!model.empty()) {
          const std::size_t at = static_cast<unsigned char>(ops[i + 1]) % model.size();
          list.Delete(at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      default:
        if (!model.empty()) {
          const std::size_t at = static_cast<unsigned char>(ops[i + 1]) % model.size();
          list.Replace(at, name + "=x");
          model[at] = name + "=x";
        }
    }
    if (list.Entries() != model) abort();
    for (const std::string& n : names)
      if (list.Find(n) != ScanFind(model, n)) abort();
  }
}

// A params attribute with a request value in it: the value neither splits an item nor ends a
// name, and the entry that took it is the request's.
void CheckTracked(std::string_view attr, const std::string& value) {
  std::string page;
  for (char c : attr.substr(0, 200))
    if (c != '\x7F' && c != '"') page += c;
  TParamList global, pageList;
  pageList.Append("v=" + value, TOrigin::Request);
  pageList.Append("p=page", TOrigin::Page);
  const TPageRun run;
  TPageRequest request{TRequestRecord::None(), run, ""};
  TPageContext ctx{global, pageList, request};

  // The entry's name is one the page text cannot spell: a later item of the same name would
  // replace or delete it, as it should.
  const std::string text = "\x7F=@v;" + page;
  TParamList out;
  try {
    ParseTrackedParams(ctx, text, out, true);
  } catch (const std::length_error&) {
    return;
  }
  if (out.Count() > SplitItems(text, ';').size()) abort();  // no value added an item
  if (out.Count() == 0 || out[0] != "\x7F=" + value || out.Origin(0) != TOrigin::Request) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string ops = input.substr(0, cut);
  const std::string value = cut == std::string::npos ? std::string() : input.substr(cut + 1, 200);
  CheckIndex(std::string_view(ops).substr(0, 400));
  if (value.find('\x7F') == std::string::npos && value.find('@') == std::string::npos) CheckTracked(ops, value);
  return 0;
}
