// Guarded tag names, their disarming, the per-call template mark of data library calls, and what
// a call did.
#include "pages/LibraryReply.h"

#include <sys/random.h>


#include <bit>
#include <cstdint>
#include <random>

#include "pages/TagTable.h"
#include "parser/ByteScan.h"
#include "parser/ParserData.h"
#include "plugins/DbLibraryUnit.h"
#include "plugins/TagLibraryUnit.h"

namespace tessera {
namespace {

bool IsBlankAfterLt(char c) { return c == ' ' || c == '\t'; }

// A byte that would make the name a longer one.
bool ContinuesName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u >= 0x80;
}

// The first byte of every mark: a control byte that text seldom holds.
constexpr char kMarkFirst = '\x02';

// 24 letters and digits from the system's random source: a mark no stored text can predict.
// The bytes are drawn for many marks at once and each byte is used once, so a call costs no
// system call most of the time and no mark repeats another's bytes.
std::string NewMark() {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::size_t kMarkBytes = 24;
  thread_local unsigned char pool[kMarkBytes * 64];
  thread_local std::size_t used = sizeof pool;
  if (used + kMarkBytes > sizeof pool) {
    std::size_t done = 0;
    while (done < sizeof pool) {
      const ssize_t n = ::getrandom(pool + done, sizeof pool - done, 0);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < sizeof pool) {  // no getrandom: the C++ library's non-deterministic source
      std::random_device device;
      for (; done < sizeof pool; ++done) pool[done] = static_cast<unsigned char>(device());
    }
    used = 0;
  }
  std::string mark(1 + kMarkBytes, kMarkFirst);
  for (std::size_t i = 0; i < kMarkBytes; ++i) mark[1 + i] = kDigits[pool[used + i] % 62];
  used += kMarkBytes;
  return mark;
}

// The bytes that may start one of `names`, in either case.
void AddFirsts(const std::vector<std::string>& names, std::array<bool, 256>& firsts) {
  static const auto upperOf = [] {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b)
      table[static_cast<std::size_t>(b)] = static_cast<unsigned char>(UpperCp1251(static_cast<char>(b)));
    return table;
  }();
  std::array<bool, 256> upperFirsts{};
  for (const std::string& name : names)
    if (!name.empty()) upperFirsts[static_cast<unsigned char>(name[0])] = true;
  for (std::size_t b = 0; b < 256; ++b)
    if (upperFirsts[upperOf[b]]) firsts[b] = true;
}

// The built-in tags' names, which never change, and their first letters: made once.
const std::vector<std::string>& BuiltInNames() {
  static const std::vector<std::string> names = GuardedTagNames(nullptr);
  return names;
}
const std::array<bool, 256>& BuiltInFirsts() {
  static const std::array<bool, 256> firsts = [] {
    std::array<bool, 256> table{};
    AddFirsts(BuiltInNames(), table);
    return table;
  }();
  return firsts;
}

// What a byte right after "<" asks for (TReplyGuard::lookAt_), given the first letters of the
// guarded names.
void SetLookAt(const std::array<bool, 256>& firsts, std::array<std::uint8_t, 256>& lookAt) {
  for (std::size_t b = 0; b < 256; ++b) lookAt[b] = firsts[b] ? 1 : 0;
  for (const char c : {' ', '\t', kMarkFirst}) lookAt[static_cast<unsigned char>(c)] = 1;
  lookAt['/'] = 2;
}
const std::array<std::uint8_t, 256>& BuiltInLookAt() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> lookAt{};
    SetLookAt(BuiltInFirsts(), lookAt);
    return lookAt;
  }();
  return table;
}

}  // namespace

std::vector<std::string> GuardedTagNames(const TTagLibList* TagLibs) {
  std::vector<std::string> names;
  for (const TTagEntry& tag : BuiltInTags()) names.emplace_back(tag.Name);
  if (TagLibs)
    for (const auto& lib : TagLibs->Items())
      if (!lib->LibName.empty()) names.push_back(UpperCp1251(lib->LibName));
  return names;
}

bool StartsGuardedTag(std::string_view Text, std::size_t Lt, const std::vector<std::string>& Names) {
  if (Lt >= Text.size() || Text[Lt] != '<') return false;
  std::size_t p = Lt + 1;
  while (p < Text.size() && IsBlankAfterLt(Text[p])) ++p;
  if (p < Text.size() && Text[p] == '/') {
    ++p;
    while (p < Text.size() && IsBlankAfterLt(Text[p])) ++p;
  }
  if (p >= Text.size()) return false;
  // Most "<" of a reply open markup tags: their first letter already differs from every name.
  const char first = UpperCp1251(Text[p]);
  for (const std::string& name : Names) {
    if (name.empty() || name[0] != first || p + name.size() > Text.size()) continue;
    bool same = true;
    for (std::size_t k = 1; k < name.size() && same; ++k) same = UpperCp1251(Text[p + k]) == name[k];
    if (same && (p + name.size() == Text.size() || !ContinuesName(Text[p + name.size()]))) return true;
  }
  return false;
}

std::string DisarmTags(std::string_view Text, const std::vector<std::string>& Names) {
  std::string out;
  out.reserve(Text.size());
  std::size_t pos = 0;
  for (std::size_t lt; (lt = Text.find('<', pos)) != std::string_view::npos; pos = lt + 1) {
    out.append(Text, pos, lt - pos);
    out += StartsGuardedTag(Text, lt, Names) ? "&lt;" : "<";
  }
  out.append(Text, pos);
  return out;
}

TReplyGuard::TReplyGuard(const TTagLibList* TagLibs) : firsts_(BuiltInFirsts()), mark_(NewMark()) {
  if (TagLibs)
    for (const auto& lib : TagLibs->Items())
      if (!lib->LibName.empty()) libNames_.push_back(UpperCp1251(lib->LibName));
  if (libNames_.empty()) {
    lookAt_ = BuiltInLookAt();
  } else {
    AddFirsts(libNames_, firsts_);
    SetLookAt(firsts_, lookAt_);
  }
}

bool TReplyGuard::Guarded(std::string_view Text, std::size_t Lt) const {
  // Most "<" are turned down by the byte after them.
  if (Lt + 1 < Text.size() && lookAt_[static_cast<unsigned char>(Text[Lt + 1])] == 0) return false;
  // Where StartsGuardedTag reads the name's first letter.
  std::size_t p = Lt + 1;
  while (p < Text.size() && IsBlankAfterLt(Text[p])) ++p;
  if (p < Text.size() && Text[p] == '/') {
    ++p;
    while (p < Text.size() && IsBlankAfterLt(Text[p])) ++p;
  }
  return p < Text.size() && firsts_[static_cast<unsigned char>(Text[p])] &&
         (StartsGuardedTag(Text, Lt, BuiltInNames()) || StartsGuardedTag(Text, Lt, libNames_));
}

std::string TReplyGuard::MarkTemplate(std::string_view Template) const {
  std::string out;
  out.reserve(Template.size());
  std::size_t pos = 0;
  for (std::size_t lt; (lt = Template.find('<', pos)) != std::string_view::npos; pos = lt + 1) {
    out.append(Template, pos, lt - pos + 1);
    if (Guarded(Template, lt)) out += mark_;
  }
  out.append(Template, pos);
  return out;
}

std::string TReplyGuard::Restore(std::string_view Reply, bool* Inert) const {
  bool inert = true;
  std::string out;
  out.reserve(Reply.size());
  const char* const data = Reply.data();
  const std::size_t size = Reply.size();
  // Copied in pieces between the "<" that change; most change nothing.
  std::size_t copied = 0;
  // Most "<" open or close markup: the byte after "<" (or "</") starts no guarded name and no
  // mark, and is turned down by the first table read. Blanks there are left to Guarded. `inside`
  // is for a "<" with two bytes after it in the reply.
  const auto inside = [&](std::size_t lt) {
    const std::uint8_t next = lookAt_[static_cast<unsigned char>(data[lt + 1])];
    if (next != 0 && (next == 1 || lookAt_[static_cast<unsigned char>(data[lt + 2])] != 0))
      Change(Reply, lt, out, copied, inert);
  };
  const auto at = [&](std::size_t lt) {
    if (lt + 2 < size) inside(lt);
    else if (lt + 1 < size && lookAt_[static_cast<unsigned char>(data[lt + 1])] != 0) Change(Reply, lt, out, copied, inert);
  };
  std::size_t from = 0;
  // A block at a time (while the two bytes after each "<" lie inside the reply).
  for (; from + kScanBlock + 2 <= size; from += kScanBlock)
    for (std::uint64_t bits = BlockBits(data + from, '<'); bits != 0; bits = WithoutLowest(bits))
      inside(from + LowestBit(bits));
  for (from = Reply.find('<', from); from != std::string_view::npos; from = Reply.find('<', from + 1)) at(from);
  out.append(Reply, copied);
  if (Inert) {
    const std::size_t lastLt = out.rfind('<');
    *Inert = inert && (lastLt == std::string::npos || out.find('>', lastLt) != std::string::npos);
  }
  return out;
}

void TReplyGuard::Change(std::string_view Reply, std::size_t Lt, std::string& Out, std::size_t& Copied,
                         bool& Inert) const {
  if (IsBlankAfterLt(Reply[Lt + 1])) Inert = false;
  if (Reply[Lt + 1] == mark_[0] && Reply.compare(Lt + 1, mark_.size(), mark_) == 0) {
    // The template's own tag. The mark holds no "<": the next one comes after it.
    Inert = false;
    Out.append(Reply, Copied, Lt + 1 - Copied);
    Copied = Lt + 1 + mark_.size();
  } else if (Guarded(Reply, Lt)) {
    Out.append(Reply, Copied, Lt - Copied).append("&lt;");
    Copied = Lt + 1;
  }
}

TRunOutcome ReadRunOutcome(const TDbLibFuncs& Funcs, std::string_view Reply) {
  TRunOutcome outcome;
  if (Funcs.GetLastOutcome) {
    std::int64_t rows = -1;
    const char* message = Funcs.GetLastOutcome(&rows);
    outcome.Message = message ? message : "";
    outcome.Failed = !outcome.Message.empty();
    outcome.Rows = outcome.Failed ? -1 : rows;
    return outcome;
  }
  // The block a data library puts in front of its rows when a statement fails.
  outcome.Failed = Reply.find("<font color=\"red\">") != std::string_view::npos;
  return outcome;
}

}  // namespace tessera
