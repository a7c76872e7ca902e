// The parameter list: ordered "name=value" entries that carry request parameters, page and
// request-wide variables and environment variables through the whole server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// Where an entry's value came from. Values the client controls (its parameters, and what the
// server adds about it: address, logon name) are placed into SQL by their own rules; values a
// page wrote itself go in as written.
enum class TOrigin : std::uint8_t { Page, Request, Server };

// Rules every user relies on:
//  - an entry's name is the text before its first "="; an entry without "=" has an empty name
//    and is never found by a lookup; nothing is trimmed;
//  - a lookup finds the first entry (in list order) that holds "=" and whose name equals the
//    wanted one ignoring case (code page 1251);
//  - Set with a non-empty value replaces the found entry by name + "=" + value (spelled as the
//    setter gives it) or appends it; Set with an empty value deletes the found entry;
//  - entries keep insertion order; Append never looks anything up, so duplicates may occur.
// Each entry also carries its origin, which Set, Replace and Append take from their caller.
// A list past a few dozen entries that is looked up more than a few times builds an index of
// names beside the entries and keeps it up to date, so a lookup then costs the same in a list of
// 100,000 entries as in one of ten; a list that is only filled and read in order never pays for
// one. Lookups build the index, so one list must not be looked up from several threads at once
// without a lock (every list belongs to one request, or is guarded).
class TParamList {
 public:
  TParamList() = default;
  TParamList(std::initializer_list<std::string> entries);

  // A list from "name=value" lines separated by CR, LF or CR LF, as plug-ins receive lists:
  // every line is an entry, an empty one too; a break at the very end starts no line.
  static TParamList FromLines(std::string_view text);

  // The name part of an entry text: before the first "=", or empty when there is none.
  static std::string_view EntryName(std::string_view entry);
  // The value part of an entry text: after the first "=", or empty when there is none.
  static std::string_view EntryValue(std::string_view entry);

  // Index of the entry that a lookup of `name` finds.
  std::optional<std::size_t> Find(std::string_view name) const;
  // Value of `name` by the lookup rule; empty when not found.
  std::string Value(std::string_view name) const;
  // Replaces or appends name=value; an empty value deletes the found entry.
  void Set(std::string_view name, std::string_view value, TOrigin origin = TOrigin::Page);

  // Appends an entry text as it is, without a lookup.
  void Append(std::string entry, TOrigin origin = TOrigin::Page);
  // Appends every entry of `other`, in order, without lookups; origins come along.
  void AppendAll(const TParamList& other);
  // Replaces the text of entry `index`.
  void Replace(std::size_t index, std::string entry, TOrigin origin = TOrigin::Page);
  void Delete(std::size_t index);
  void Clear();

  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  const std::string& operator[](std::size_t index) const { return entries_[index]; }
  TOrigin Origin(std::size_t index) const { return origins_[index]; }
  const std::vector<std::string>& Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Lists are equal when their entry texts are (origins are not compared).
  bool operator==(const TParamList& other) const { return entries_ == other.entries_; }

 private:
  std::optional<std::size_t> ScanFrom(std::size_t from, std::string_view name) const;
  void IndexEntry(std::size_t index) const;
  void UnindexEntry(std::size_t index);
  void Reindex() const;

  std::vector<std::string> entries_;
  std::vector<TOrigin> origins_;
  // Slot of `name` in the index: the one that holds its first entry, or the empty one where it
  // would go.
  std::size_t SlotOf(std::string_view name) const;

  // Name -> the first entry with "=" that carries it, as an open-addressed table of the name's
  // hash and the entry's position + 1 (0: empty), names compared case-blind by code page 1251;
  // a flat table keeps no copies of the names and a lookup touches few cache lines. Kept only
  // while `indexed_`; a small list is scanned instead.
  mutable std::vector<std::uint64_t> index_;
  mutable std::size_t indexCount_ = 0;
  mutable bool indexed_ = false;
  mutable unsigned scans_ = 0;  // lookups by scan since the list last grew past the threshold
};

}  // namespace tessera
