// The parameter list: ordered "name=value" entries that carry request parameters, page and
// request-wide variables and environment variables through the whole server.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// Rules every user relies on:
//  - an entry's name is the text before its first "="; an entry without "=" has an empty name
//    and is never found by a lookup; nothing is trimmed;
//  - a lookup finds the first entry (in list order) that holds "=" and whose name equals the
//    wanted one ignoring case (code page 1251);
//  - Set with a non-empty value replaces the found entry by name + "=" + value (spelled as the
//    setter gives it) or appends it; Set with an empty value deletes the found entry;
//  - entries keep insertion order; Append never looks anything up, so duplicates may occur.
class TParamList {
 public:
  TParamList() = default;
  TParamList(std::initializer_list<std::string> entries) : entries_(entries) {}

  // The name part of an entry text: before the first "=", or empty when there is none.
  static std::string_view EntryName(std::string_view entry);
  // The value part of an entry text: after the first "=", or empty when there is none.
  static std::string_view EntryValue(std::string_view entry);

  // Index of the entry that a lookup of `name` finds.
  std::optional<std::size_t> Find(std::string_view name) const;
  // Value of `name` by the lookup rule; empty when not found.
  std::string Value(std::string_view name) const;
  // Replaces or appends name=value; an empty value deletes the found entry.
  void Set(std::string_view name, std::string_view value);

  // Appends an entry text as it is, without a lookup.
  void Append(std::string entry) { entries_.push_back(std::move(entry)); }
  // Appends every entry of `other`, in order, without lookups.
  void AppendAll(const TParamList& other);
  // Replaces the text of entry `index`.
  void Replace(std::size_t index, std::string entry) { entries_.at(index) = std::move(entry); }
  void Delete(std::size_t index);
  void Clear() { entries_.clear(); }

  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  const std::string& operator[](std::size_t index) const { return entries_[index]; }
  const std::vector<std::string>& Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const TParamList&) const = default;

 private:
  std::vector<std::string> entries_;
};

}  // namespace tessera
