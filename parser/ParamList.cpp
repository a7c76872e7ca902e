// Lookup, set and delete rules of the parameter list, and its name index.
#include "parser/ParamList.h"

#include <algorithm>

#include "parser/ParserData.h"

namespace tessera {
namespace {

// Below this many entries a scan is as quick as the index and costs no memory.
constexpr std::size_t kIndexFrom = 32;
// Lookups by scan a long list makes before it builds its index: building costs about as much as
// a scan, so a list pays at most a few times its length for lookups it would not need one for.
constexpr unsigned kScansBeforeIndex = 4;

// FNV-1a over the code page 1251 upper case of a name, as lookups compare names.
std::size_t NameHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(UpperCp1251(c))) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// A slot of the index: the upper half holds the name's hash, the lower its entry's position + 1,
// so an empty slot is 0.
constexpr std::uint64_t kTagBits = 0xFFFFFFFF00000000ull;
std::uint64_t HashTag(std::size_t hash) { return static_cast<std::uint64_t>(hash) & kTagBits; }
std::uint64_t Slot(std::size_t hash, std::size_t position) { return HashTag(hash) | (position + 1); }
std::size_t Position(std::uint64_t slot) { return static_cast<std::size_t>(slot & ~kTagBits) - 1; }

}  // namespace

TParamList::TParamList(std::initializer_list<std::string> entries)
    : entries_(entries), origins_(entries_.size(), TOrigin::Page) {}

TParamList TParamList::FromLines(std::string_view text) {
  TParamList list;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    list.Append(std::string(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1));
  }
  return list;
}

std::string_view TParamList::EntryName(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

std::string_view TParamList::EntryValue(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

// The first entry at or after `from` that a lookup of `name` accepts, by a scan.
std::optional<std::size_t> TParamList::ScanFrom(std::size_t from, std::string_view name) const {
  for (std::size_t i = from; i < entries_.size(); ++i) {
    std::string_view entry = entries_[i];
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // entries without "=" are never found
    if (SameTextCp1251(entry.substr(0, eq), name)) return i;
  }
  return std::nullopt;
}

std::size_t TParamList::SlotOf(std::string_view name) const {
  const std::size_t mask = index_.size() - 1;
  const std::size_t hash = NameHash(name);
  const std::uint64_t tag = HashTag(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint64_t held = index_[slot];
    // The hash kept beside the position spares reading the entries of other names.
    if (held == 0 || ((held & kTagBits) == tag && SameTextCp1251(EntryName(entries_[Position(held)]), name)))
      return slot;
  }
}

void TParamList::IndexEntry(std::size_t index) const {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  // At most half full, so that probe runs stay short.
  if (2 * (indexCount_ + 1) > index_.size()) return Reindex();
  const std::string_view name = entry.substr(0, eq);
  std::uint64_t& held = index_[SlotOf(name)];
  if (held == 0) {
    held = Slot(NameHash(name), index);
    ++indexCount_;
  } else if (index < Position(held)) {
    held = (held & kTagBits) | (index + 1);
  }
}

// Called before entry `index` loses its name: the name's next entry, if any, is found next.
void TParamList::UnindexEntry(std::size_t index) {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  std::size_t slot = SlotOf(entry.substr(0, eq));
  if (index_[slot] == 0 || Position(index_[slot]) != index) return;
  // Costs a scan, as often as a deletion costs a move of the entries after it.
  if (auto next = ScanFrom(index + 1, entry.substr(0, eq))) {
    index_[slot] = (index_[slot] & kTagBits) | (*next + 1);
    return;
  }
  // Linear probing: the entries after the freed slot that hashed at or before it move back, so
  // that no probe run is cut short.
  const std::size_t mask = index_.size() - 1;
  index_[slot] = 0;
  --indexCount_;
  for (std::size_t next = (slot + 1) & mask; index_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = NameHash(EntryName(entries_[Position(index_[next])])) & mask;
    // Moves back when its home is not in the cyclic range (slot, next].
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays) continue;
    index_[slot] = index_[next];
    index_[next] = 0;
    slot = next;
  }
}

void TParamList::Reindex() const {
  std::size_t size = 64;
  while (size < 2 * entries_.size()) size *= 2;
  index_.assign(size, 0);
  indexCount_ = 0;
  indexed_ = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
}

std::optional<std::size_t> TParamList::Find(std::string_view name) const {
  if (!indexed_) {
    if (entries_.size() < kIndexFrom || ++scans_ <= kScansBeforeIndex) return ScanFrom(0, name);
    Reindex();
  }
  const std::uint64_t held = index_[SlotOf(name)];
  if (held == 0) return std::nullopt;
  return Position(held);
}

std::string TParamList::Value(std::string_view name) const {
  auto i = Find(name);
  return i ? std::string(EntryValue(entries_[*i])) : std::string();
}

void TParamList::Set(std::string_view name, std::string_view value, TOrigin origin) {
  auto i = Find(name);
  if (value.empty()) {
    if (i) Delete(*i);
    return;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append(1, '=').append(value);
  if (i)
    Replace(*i, std::move(entry), origin);
  else
    Append(std::move(entry), origin);
}

void TParamList::Append(std::string entry, TOrigin origin) {
  entries_.push_back(std::move(entry));
  origins_.push_back(origin);
  if (indexed_) IndexEntry(entries_.size() - 1);
}

void TParamList::AppendAll(const TParamList& other) {
  // Copy first: `other` may be this list.
  const std::vector<std::string> copy = other.entries_;
  const std::vector<TOrigin> origins = other.origins_;
  entries_.reserve(entries_.size() + copy.size());
  origins_.reserve(origins_.size() + copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) Append(copy[i], origins[i]);
}

void TParamList::Replace(std::size_t index, std::string entry, TOrigin origin) {
  if (index >= entries_.size()) return;
  // The usual replacement keeps the name (spelled in any case): the index stays as it is.
  const bool sameName = entries_[index].find('=') != std::string::npos && entry.find('=') != std::string::npos &&
                        SameTextCp1251(EntryName(entries_[index]), EntryName(entry));
  if (indexed_ && !sameName) UnindexEntry(index);
  entries_[index] = std::move(entry);
  origins_[index] = origin;
  if (indexed_ && !sameName) IndexEntry(index);
}

void TParamList::Delete(std::size_t index) {
  if (index >= entries_.size()) return;
  if (indexed_) UnindexEntry(index);
  const auto at = static_cast<std::ptrdiff_t>(index);
  entries_.erase(entries_.begin() + at);
  origins_.erase(origins_.begin() + at);
  // The positions after it all move down by one, at the cost the erase had already.
  if (indexed_)
    for (std::uint64_t& held : index_)
      if (held != 0 && Position(held) > index) --held;
}

void TParamList::Clear() {
  entries_.clear();
  origins_.clear();
  index_.clear();
  indexCount_ = 0;
  indexed_ = false;
  scans_ = 0;
}

}  // namespace tessera
