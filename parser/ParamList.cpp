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

}  // namespace

TParamList::TParamList(std::initializer_list<std::string> entries)
    : entries_(entries), origins_(entries_.size(), TOrigin::Page) {}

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

void TParamList::IndexEntry(std::size_t index) const {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  auto [it, added] = index_.try_emplace(UpperCp1251(entry.substr(0, eq)), index);
  if (!added && index < it->second) it->second = index;
}

// Called before entry `index` loses its name: the name's next entry, if any, is found next.
void TParamList::UnindexEntry(std::size_t index) {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  auto it = index_.find(UpperCp1251(entry.substr(0, eq)));
  if (it == index_.end() || it->second != index) return;
  // Costs a scan, as often as a deletion costs a move of the entries after it.
  if (auto next = ScanFrom(index + 1, entry.substr(0, eq))) it->second = *next;
  else index_.erase(it);
}

void TParamList::Reindex() const {
  index_.clear();
  indexed_ = true;
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
}

std::optional<std::size_t> TParamList::Find(std::string_view name) const {
  if (!indexed_) {
    if (entries_.size() < kIndexFrom || ++scans_ <= kScansBeforeIndex) return ScanFrom(0, name);
    Reindex();
  }
  auto it = index_.find(UpperCp1251(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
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
    for (auto& [name, first] : index_)
      if (first > index) --first;
}

void TParamList::Clear() {
  entries_.clear();
  origins_.clear();
  index_.clear();
  indexed_ = false;
  scans_ = 0;
}

}  // namespace tessera
