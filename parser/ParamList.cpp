// Lookup, set and delete rules of the parameter list.
#include "parser/ParamList.h"

#include "parser/ParserData.h"

namespace tessera {

std::string_view TParamList::EntryName(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

std::string_view TParamList::EntryValue(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

std::optional<std::size_t> TParamList::Find(std::string_view name) const {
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

void TParamList::Set(std::string_view name, std::string_view value) {
  auto i = Find(name);
  if (value.empty()) {
    if (i) Delete(*i);
    return;
  }
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append(1, '=').append(value);
  if (i)
    entries_[*i] = std::move(entry);
  else
    entries_.push_back(std::move(entry));
}

void TParamList::AppendAll(const TParamList& other) {
  // Copy first: `other` may be this list.
  std::vector<std::string> copy = other.entries_;
  entries_.insert(entries_.end(), std::make_move_iterator(copy.begin()),
                  std::make_move_iterator(copy.end()));
}

void TParamList::Delete(std::size_t index) {
  if (index < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace tessera
