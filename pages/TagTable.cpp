// The built-in tag names and their handlers: adding a tag is adding one row.
#include "pages/TagTable.h"

#include <stdexcept>

#include "pages/DbActionTag.h"
#include "pages/DbFormTag.h"
#include "pages/MenuTag.h"
#include "pages/SimpleTags.h"
#include "pages/SqlTags.h"
#include "parser/ParserData.h"

namespace tessera {
namespace {

// One constant array of rows is the source of every answer here: names are matched by walking it,
// and two derived tables are built from it on first use. Those tables sit in function-local
// statics, so later calls only read them. Callers receive pointers, references or a span into
// static storage and own nothing.
constexpr TTagEntry kTags[] = {
    {"SETVAR", SetVarTag, false},
    {"SQL2", SqlTag, true},
    {"SQL", SqlTag, true},
    {"IF", IfTag, true, IfShowsBody},
    {"MENU", MenuTag, true},
    {"DBFORM", DbFormTag, false},
    {"DBACTION", DbActionTag, false},
    {"INCLUDE", IncludeTag, true},
};

}  // namespace

std::span<const TTagEntry> BuiltInTags() { return kTags; }

const TTagEntry* InPlaceTag() {
  static const TTagEntry* const tag = [] {
    const TTagEntry* found = nullptr;
    for (const TTagEntry& row : kTags)
      if (row.InPlace) found = found ? throw std::logic_error("two tags run in place") : &row;
    return found;
  }();
  return tag;
}

const TTagLeads& TagLeads() {
  static const TTagLeads leads = [] {
    TTagLeads t;
    std::size_t index = 0;
    for (const TTagEntry& tag : kTags) {
      // Beyond 32 tags a bit stands for several: the test then lets more through, never fewer.
      const std::uint32_t bit = std::uint32_t{1} << (index++ % 32);
      for (int b = 0; b < 256; ++b) {
        const char upper = UpperCp1251(static_cast<char>(b));
        if (upper == tag.Name[0]) t.First[static_cast<std::size_t>(b)] |= bit;
        if (tag.Name.size() < 2 || upper == tag.Name[1]) t.Second[static_cast<std::size_t>(b)] |= bit;
      }
    }
    // A pair passes only if one tag supplies both letters. For "<sb", First['s'] is 7 (rows 0 to
    // 2) and Second['b'] is 96 (DBFORM, DBACTION), so the AND is 0; for "<se" it is 7 & 17 = 1,
    // SETVAR's bit.
    for (unsigned first = 0; first < 256; ++first) {
      const bool blank = first == ' ' || first == '\t';
      if (!blank && t.First[first] == 0) continue;
      t.AfterLt.Add(static_cast<unsigned char>(first));
      for (unsigned second = 0; second < 256; ++second)
        if (blank || (t.First[first] & t.Second[second]) != 0) {
          // "se" is 115 << 8 | 101 = 29541, which lands in word 461, bit 37.
          const unsigned pair = first << 8 | second;
          t.Pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        }
    }
    return t;
  }();
  return leads;
}

const TTagEntry* FindBuiltInTag(std::string_view upperName) {
  for (const TTagEntry& tag : kTags)
    if (tag.Name == upperName) return &tag;
  return nullptr;
}

}  // namespace tessera
