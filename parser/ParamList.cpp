// Lookup, set and delete rules of the parameter list, and its name index.
#include "parser/ParamList.h"

#include <algorithm>

#include "parser/ParserData.h"

namespace tessera {
namespace {

// Below this many entries a scan is as quick as the index and costs no memory.
constexpr std::size_t kIndexFrom = 32;

}  // namespace

TParamList::TParamList(std::initializer_list<std::string> entries)
    : entries_(entries), origins_(entries_.size(), TOrigin::Page) {
  if (entries_.size() >= kIndexFrom) Reindex();
}

std::string_view TParamList::EntryName(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

std::string_view TParamList::EntryValue(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

void TParamList::IndexEntry(std::size_t index) {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;  // entries without "=" are never found
  std::vector<std::size_t>& at = index_[UpperCp1251(entry.substr(0, eq))];
  at.insert(std::upper_bound(at.begin(), at.end(), index), index);
}

void TParamList::UnindexEntry(std::size_t index) {
  const std::string_view entry = entries_[index];
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  auto it = index_.find(UpperCp1251(entry.substr(0, eq)));
  if (it == index_.end()) return;
  std::vector<std::size_t>& at = it->second;
  auto pos = std::lower_bound(at.begin(), at.end(), index);
  if (pos != at.end() && *pos == index) at.erase(pos);
  if (at.empty()) index_.erase(it);
}

void TParamList::Reindex() {
  index_.clear();
  indexed_ = entries_.size() >= kIndexFrom;
  if (!indexed_) return;
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
}

std::optional<std::size_t> TParamList::Find(std::string_view name) const {
  if (indexed_) {
    auto it = index_.find(UpperCp1251(name));
    if (it == index_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::string_view entry = entries_[i];
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // entries without "=" are never found
    if (SameTextCp1251(entry.substr(0, eq), name)) return i;
  }
  return std::nullopt;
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
  if (indexed_)
    IndexEntry(entries_.size() - 1);
  else if (entries_.size() >= kIndexFrom)
    Reindex();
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
  if (indexed_) UnindexEntry(index);
  entries_[index] = std::move(entry);
  origins_[index] = origin;
  if (indexed_) IndexEntry(index);
}

void TParamList::Delete(std::size_t index) {
  if (index >= entries_.size()) return;
  if (indexed_) UnindexEntry(index);
  const auto at = static_cast<std::ptrdiff_t>(index);
  entries_.erase(entries_.begin() + at);
  origins_.erase(origins_.begin() + at);
  // The positions after it all move down by one, at the cost the erase had already.
  if (indexed_)
    for (auto& [name, list] : index_)
      for (std::size_t& i : list)
        if (i > index) --i;
}

void TParamList::Clear() {
  entries_.clear();
  origins_.clear();
  index_.clear();
  indexed_ = false;
}

}  // namespace tessera
