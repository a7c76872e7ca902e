// Folder parser/: the tag text toolkit, one static library that the server and both plug-ins link.
// It includes only the C++ standard library and its own headers: no system calls, no I/O and
// nothing of the folders above it (pages/, http/, server/, plugins/).
//
// The text operations of the page tag language: finding tags and their bodies, reading
// attributes, items and parameter lists, replacing "@name" tokens, and quoting for URLs, SQL and
// HTML. Plain functions over 8-bit texts; no state, no I/O.
//
// Positions are counted from 1 (the first byte is position 1) and 0 means "not found", so the
// tag handlers read the way the language's rules are written. Every operation clamps its
// positions to the text: none ever reads or writes past the end of a text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ParamList.h"
#include "parser/ParserData.h"

namespace tessera {

// ---- Locating tags --------------------------------------------------------------------------

// Position of the "<" of the tag `name` (case-blind by code page 1251). The bare form
// "<NAME>" anywhere in the text wins; only when it occurs nowhere is the first "<NAME " (one
// space) taken. A tab or line break after the name is not recognised. Pass "/" + name to find a
// closing tag. Returns 0 when neither form occurs.
std::size_t FindTagStart(std::string_view name, std::string_view text);

// Position of the first `ch` at or after `start`; 0 when `start` is below 1 or there is none.
std::size_t FindCharFrom(char ch, std::size_t start, std::string_view text);

// The trimmed body of the first element `name` (nested elements of the same name are counted).
// With `remove`, the element and the CR/LF bytes right after it leave `text`. An element without
// a matching closing tag (or whose opening tag has no ">") has an empty body; with `remove` its
// opening tag alone (up to the end of the text when it has no ">") and the line breaks after it
// leave the text.
std::string ExtractTagBody(std::string_view name, std::string& text, bool remove);

// ExtractTagBody without changing the text: the body, where the element starts (1-based, 0 when
// there is none) and the offset one past what removing it deletes (the line breaks after it
// included), so a tag handler can tell whether it met its own element and replace it in one go.
struct TTagElement {
  std::string Body;
  std::size_t Start = 0;
  std::size_t End = 0;
};
TTagElement FindTagElement(std::string_view name, std::string_view text);
// FindTagElement for a caller that has looked once and knows the text holds no bare opening tag
// "<NAME>" (noBareOpen): the search for that form, which would cover the whole text, is skipped.
TTagElement FindTagElementNoBare(std::string_view name, std::string_view text, bool noBareOpen);

// The attribute text of an opening tag at `start`: from start + length("<" + name) up to, not
// including, the first ">" (or the end of the text). Only the length of `name` is used.
std::string GetOpenTagText(std::size_t start, std::string_view text, std::string_view name);

// Removes a stand-alone opening tag at `start` (through its first ">", or to the end of the text
// when there is none) and the CR/LF bytes after it; returns the removed tag.
std::string CutOpenTag(std::string_view name, std::string& text, std::size_t start);

// ---- Attributes, items, parameter lists -----------------------------------------------------

// The value of `name="value"` in a tag text. The name is case-sensitive and must be preceded by
// a blank or "<"; only its first occurrence is examined. The value is everything between the
// first two double quotes after "name=", untrimmed; empty when absent.
std::string GetAttr(std::string_view name, std::string_view tagText);

// The trimmed `n`-th item (from 1) of `text` split at `sep`; a separator inside single quotes
// (an odd count of "'" so far in the item) belongs to the item. Empty when there is none.
std::string GetItem(std::string_view text, int n, char sep);

// The items GetItem reads for n = 1, 2, ... (trimmed, views into `text`), up to the first empty
// one: a whole list in one pass instead of a pass per item.
std::vector<std::string_view> SplitItems(std::string_view text, char sep);

// Merges the `sep`-separated "name=value" items of `text` into `list` (cleared first with
// `clear`). An empty item ends the parse. A name the list already holds gets the value (the
// text between the first and second "=" outside quotes, trimmed; empty deletes the entry);
// any other item is appended whole.
void ParseParamList(std::string_view text, TParamList& list, bool clear, char sep);

// The value of the first `key` + keySep item of a `itemSep`-separated text ("dblib:x,sid:y").
// Keys compare exactly; an empty item ends the search.
std::string GetKeyedItem(std::string_view key, std::string_view text, char itemSep, char keySep);

// ---- Parameter substitution -----------------------------------------------------------------

// The largest text SubstituteParams builds. Values may hold tokens of later entries, so a few
// parameters can multiply a text's size; beyond this it throws std::length_error.
inline constexpr std::size_t MaxSubstitutedSize = std::size_t{64} << 20;

// The raw form of a token, "@!" + name: in pages and row templates it writes a page's own value,
// or a field value, as it is, where "@" + name writes it escaped for its place (a request's
// value is never written raw).
inline constexpr std::string_view RawTokenPrefix = "@!";

// How SubstituteParams inserts values. The tag library build inserts them quoted by
// EncodeQuotes; the server and data library insert them as they are.
enum class TSubstitution { Plain, EncodeValues };

// Replaces "@" + name tokens: for every entry of `a` in order, then every entry of `b`, each
// exact occurrence of "@" + the entry's name is replaced by the name's value in the same list,
// scanning left to right and never rescanning an inserted value for the same token.
std::string SubstituteParams(const TParamList& a, const TParamList& b, std::string_view text,
                             TSubstitution how = TSubstitution::Plain);

// SubstituteParams where the text that replaces a token "@" + name is valueOf(list, index of the
// entry a lookup of the name finds in that list, name), so callers can write a value their own
// way without copying the lists.
using TValueOf = std::function<std::string(const TParamList& list, std::size_t entry, std::string_view name)>;
std::string SubstituteParams(const TParamList& a, const TParamList& b, std::string_view text,
                             const TValueOf& valueOf);

// ---- Quoting --------------------------------------------------------------------------------

// '"' -> %22, '\'' -> %27, ';' -> %3B.
std::string EncodeQuotes(std::string_view text);
// %22 -> '"', %27 -> '\'', %3B -> ';' (exact case: "%3b" stays).
std::string DecodeQuotes(std::string_view text);

// Spells out the members of `chars` found in `text` for an SQL string literal:
// mode 0 "'+chr(N)+'", mode 1 "%XX", mode 2 "'||chr(N)||'". Any other mode percent-encodes
// like mode 1, so a member is never copied unchanged.
std::string EscapeChars(int mode, std::string_view text, const TCharSet& chars);

// ---- Replacing ------------------------------------------------------------------------------

// Replaces the first exact occurrence of `oldText` (and `extra` bytes after it) by `newText`.
// Returns false without change when oldText equals newText or does not occur.
bool ReplaceFirst(std::string& text, std::string_view oldText, std::size_t extra,
                  std::string_view newText);

// Replaces the first occurrence of `oldText` that ends a word (is followed by a member of
// `wordEnds` or the end of the text), with `extra` bytes after it, by `newText`. With
// `ignoreCase` both are compared upper-cased by code page 1251.
bool ReplaceWord(std::string& text, std::string_view oldText, std::string_view newText,
                 const TCharSet& wordEnds, bool ignoreCase, std::size_t extra);

// ReplaceFirst of ":" + name in ASCII upper case.
bool ReplaceColonParam(std::string& text, std::string_view name, std::size_t extra,
                       std::string_view newText);

// Every "," becomes ".".
std::string CommaToDot(std::string_view text);

// ---- Small utilities ------------------------------------------------------------------------

// left + sep + right when left is not empty, else right.
std::string JoinNonEmpty(std::string_view left, std::string_view right, std::string_view sep);

// The word after the first `ch`: up to a member of WordEndChars or the end; empty when no `ch`.
std::string WordAfterChar(char ch, std::string_view text);

// ---- Data library operations ----------------------------------------------------------------

// Splits SQL text at ";" outside '...' and "..." (two independent flags). Every statement ended
// by ";" is appended trimmed (also when empty); the tail is appended when not empty.
void SplitStatements(std::string_view text, std::vector<std::string>& list);

// '"' -> &#34;, '\'' -> &#39;; nothing else.
std::string HtmlQuotes(std::string_view text);

// Text with "&", "<", ">", '"' and "'" written as character references: a value shown as text
// or in an attribute reads back as it is.
std::string HtmlEscape(std::string_view text);

// Replaces one "@FIELD" token that ends a word by HtmlQuotes(value); true when it did.
bool SubstituteField(std::string& text, std::string_view fieldName, std::string_view value);

}  // namespace tessera
