// The name table of the built-in tags and the one handler shape they all share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pages/PageTypes.h"
#include "parser/ByteScan.h"

namespace tessera {

// A tag handler. Called with the folder of the page being expanded (no trailing separator), the
// page text, the 1-based position of the tag's "<" and the page context. It removes its tag (the
// whole element for tags with a body) and inserts its output at TagStart, where the dispatcher
// goes on scanning; or after the first Ctx.InertOutput bytes of it, when the handler sets that
// to output it has proved the scan would pass over unchanged. It returns false only when it found nothing to expand; it then leaves the
// text unchanged and the dispatcher passes the tag over as an unrecognised one.
using TTagHandler = bool (*)(const std::string& Dir, std::string& Text, std::size_t TagStart,
                             TPageContext& Ctx, std::string_view TagName);

// SPEED: a tag whose element the dispatcher may replace where it stands, by its body or by
// nothing, instead of handing the handler the whole page: whether the body stays, given the text
// of the opening tag. The handler stays the reference: the in-place run must give what the
// handler gives (TPageRun::InPlaceRuns switches the in-place runs off for the test and the fuzz
// target that compare the two).
using TInPlaceChoice = bool (*)(std::string_view OpenTag, const TPageContext& Ctx);

struct TTagEntry {
  std::string_view Name;  // upper case
  TTagHandler Handler;    // null: the tag passes through like an unrecognised one
  bool FirstTagCallable;  // ProcessFirstTag may run it
  TInPlaceChoice InPlace = nullptr;  // at most one tag has one
};

// The built-in tags in the order their names are compared.
std::span<const TTagEntry> BuiltInTags();

// The entry of an upper-cased tag name, or null.
const TTagEntry* FindBuiltInTag(std::string_view upperName);

// The tag with an in-place run, or null.
const TTagEntry* InPlaceTag();

// What the dispatcher asks of the bytes after a "<" before it builds a tag name, made once from
// the table: most markup ("<span", "<div", "<i>") is told from a built-in tag by a table read.
struct TTagLeads {
  // For every byte, a bit for each tag whose name has that byte (in either letter case) first,
  // and one for each whose name has it second (every bit for a tag of one letter).
  std::array<std::uint32_t, 256> First{}, Second{};
  // A bit for each pair of bytes after a "<" (first << 8 | second) that may begin a built-in
  // tag: blanks (they leave the page) or the first two letters of a name.
  std::array<std::uint64_t, 1024> Pairs{};
  // The bytes that may follow the "<" of a built-in tag: the names' first letters and blanks.
  TFoldedSet AfterLt;
};
const TTagLeads& TagLeads();

}  // namespace tessera
