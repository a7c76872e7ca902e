// Keeps the field values that a data library returns from ever forming a tag of the page
// language: stored text is shown, never run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

class TTagLibList;
struct TDbLibFuncs;

// How a statement's run through a data library's getHtmlRows ended: failed with the database's
// message, or done, with the rows it changed (-1: the library cannot tell).
struct TRunOutcome {
  bool Failed = false;
  std::int64_t Rows = -1;
  std::string Message;
};

// Called right after getHtmlRows of `Funcs` on the same thread, with its reply: the library's
// getLastOutcome when it has one; otherwise failed when the reply holds an error block, its
// message and count unknown.
TRunOutcome ReadRunOutcome(const TDbLibFuncs& Funcs, std::string_view Reply);

// The names that data must never spell as a tag, upper case: the built-in tags and the names of
// the loaded tag libraries (a tag library's name is its element's name).
std::vector<std::string> GuardedTagNames(const TTagLibList* TagLibs);

// True when the "<" at offset `Lt` of Text starts an opening or closing tag of one of `Names`:
// "<", blanks, an optional "/" and blanks, then a name compared ignoring case and not followed by
// a letter, digit or "_". Wider than what the dispatcher and FindTagStart read, so that no later
// step (blank removal after "<", a tab or ">" after the name) can make such text a tag.
bool StartsGuardedTag(std::string_view Text, std::size_t Lt, const std::vector<std::string>& Names);

// Text with every "<" that starts a guarded tag written as "&lt;" (a browser shows the same).
std::string DisarmTags(std::string_view Text, const std::vector<std::string>& Names);

// One call of a data library. A row template comes back filled as one text, so the bytes of the
// template and of the field values can no longer be told apart; instead each "<" with which the
// template itself starts a guarded tag is followed by a mark that is new for every call and that
// no stored text can know. In the reply, every guarded "<" without the mark came from the data
// and is disarmed; the marks are then removed, so the template's own tags run as written.
class TReplyGuard {
 public:
  explicit TReplyGuard(const TTagLibList* TagLibs);

  // Called before the library: the template to hand it.
  std::string MarkTemplate(std::string_view Template) const;
  // Called on the library's reply: the text the page gets. When `Inert` is given, it is set to
  // whether the tag dispatcher would pass over that text unchanged, wherever it stands: the
  // template brought no guarded tag into it, no "<" of the reply is followed by a blank (which
  // the dispatcher removes), and the last "<" of the text has a ">" after it (the dispatcher
  // passes a "<" over to the first ">" after it, so its scan ends inside the text).
  std::string Restore(std::string_view Reply, bool* Inert = nullptr) const;

 private:
  // StartsGuardedTag with the names of this call, most "<" turned down by the first letter.
  bool Guarded(std::string_view Text, std::size_t Lt) const;

  // Restore's work at a "<" that may start a guarded tag or the mark: the reply up to it goes
  // to Out, changed as it must be.
  // `Inert` is cleared as Restore describes.
  void Change(std::string_view Reply, std::size_t Lt, std::string& Out, std::size_t& Copied, bool& Inert) const;

  std::vector<std::string> libNames_;  // the tag libraries' names (the built-in ones are shared)
  std::array<bool, 256> firsts_{};     // the bytes a guarded name may start with, in either case
  // What the byte after a "<" of a reply asks for: 0 nothing, 1 a look (a first letter of
  // firsts_, a blank, the mark's first byte), 2 a look at the byte after it ("/"), which asks
  // for one when its own entry is not 0.
  std::array<std::uint8_t, 256> lookAt_{};
  std::string mark_;
};

}  // namespace tessera
