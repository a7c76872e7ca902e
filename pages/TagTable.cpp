// The built-in tag names and their handlers: adding a tag is adding one row.
#include "pages/TagTable.h"

#include "pages/DbActionTag.h"
#include "pages/DbFormTag.h"
#include "pages/MenuTag.h"
#include "pages/SimpleTags.h"
#include "pages/SqlTags.h"

namespace tessera {
namespace {

constexpr TTagEntry kTags[] = {
    {"SETVAR", SetVarTag, false},
    {"SQL2", SqlTag, true},
    {"SQL", SqlTag, true},
    {"IF", IfTag, true},
    {"MENU", MenuTag, true},
    {"DBFORM", DbFormTag, false},
    {"DBACTION", DbActionTag, false},
    {"INCLUDE", IncludeTag, true},
};

}  // namespace

std::span<const TTagEntry> BuiltInTags() { return kTags; }

const TTagEntry* FindBuiltInTag(std::string_view upperName) {
  for (const TTagEntry& tag : kTags)
    if (tag.Name == upperName) return &tag;
  return nullptr;
}

}  // namespace tessera
