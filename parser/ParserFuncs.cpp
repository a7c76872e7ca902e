// The tag text operations. Positions are 1-based at the interface; inside, std::string_view
// offsets (0-based) are used and converted at the edges.
#include "parser/ParserFuncs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "parser/ByteScan.h"

namespace tessera {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whether `name` (already upper-cased) stands at text[at] case-blind by code page 1251.
bool NameAt(std::string_view text, std::size_t at, std::string_view upperName) {
  if (at + upperName.size() > text.size()) return false;
  for (std::size_t i = 0; i < upperName.size(); ++i)
    if (UpperCp1251(text[at + i]) != upperName[i]) return false;
  return true;
}

// First offset >= from of "<" + name + after (case-blind), or npos. No upper-cased copy of the
// text is made: candidates are the "<" bytes followed by a byte that upper-cases to the name's
// first letter, and only those are compared in full. Tag lookups scan whole pages (the bare form
// anywhere wins), so this filter matters: HTML has a "<" every few dozen bytes.
std::size_t FindTagForm(std::string_view text, std::string_view upperName, char after,
                        std::size_t from) {
  const std::size_t need = upperName.size() + 2;
  if (text.size() < need || from > text.size() - need) return npos;
  const std::size_t last = text.size() - need;  // last offset where the form can start
  const char* base = text.data();
  auto matches = [&](std::size_t at) {
    return text[at + 1 + upperName.size()] == after && NameAt(text, at + 1, upperName);
  };
  std::size_t at = from;
  if (upperName.empty()) {
    for (; at <= last; ++at)
      if (base[at] == '<' && matches(at)) return at;
    return npos;
  }
  // The bytes whose upper case is the name's first letter (a letter and its small form).
  // (The last byte of that case, as a search of all 256 would find it, made once.)
  static const auto smallForms = [] {
    std::array<char, 256> table{};
    for (int u = 0; u < 256; ++u) table[static_cast<std::size_t>(u)] = static_cast<char>(u);
    for (int b = 0; b < 256; ++b) {
      const char upper = UpperCp1251(static_cast<char>(b));
      if (upper != static_cast<char>(b)) table[static_cast<unsigned char>(upper)] = static_cast<char>(b);
    }
    return table;
  }();
  const char first = upperName[0];
  const char firstAlt = smallForms[static_cast<unsigned char>(first)];
  // Near blocks of candidate offsets (the forms looked for are often close); the scan reads one
  // byte past each block.
  for (; at + kNearBlock <= last + 1 && at + kNearBlock + 1 <= text.size(); at += kNearBlock) {
    const std::uint32_t next = NearBits(base + at + 1, first) | NearBits(base + at + 1, firstAlt);
    for (std::uint32_t hits = NearBits(base + at, '<') & next; hits; hits &= hits - 1) {
      const std::size_t cand = at + LowestBit(hits);
      if (matches(cand)) return cand;
    }
  }
  for (; at <= last; ++at)
    if (base[at] == '<' && (base[at + 1] == first || base[at + 1] == firstAlt) && matches(at))
      return at;
  return npos;
}

// FindTagStart over the suffix of a fixed text that starts at some offset. The text does not
// change while a finder is used and the offsets asked for only grow, so the next occurrence of
// each form is remembered and searched again only once it lies behind the offset. ExtractTagBody
// calls FindTagStart on ever shorter rests of the same text; this keeps each call linear in the
// length of the text instead of linear per nested tag.
class TTagFinder {
 public:
  TTagFinder(std::string_view text, std::string_view name) : text_(text), name_(UpperCp1251(name)) {}
  // A finder for a text that the caller knows holds no bare form "<NAME>": that search is skipped.
  TTagFinder(std::string_view text, std::string_view name, bool noBareForm) : TTagFinder(text, name) {
    if (noBareForm) bare_.known = true;  // at stays npos from offset 0 on
  }

  // FindTagStart(name, text.substr(from)) as an offset into the text, or npos.
  std::size_t FindFrom(std::size_t from) {
    std::size_t bare = bare_.Next(text_, name_, '>', from);
    return bare != npos ? bare : spaced_.Next(text_, name_, ' ', from);
  }

 private:
  struct TForm {
    bool known = false;
    std::size_t from = 0;  // the offset the search started at
    std::size_t at = npos;  // first occurrence at or after `from`
    std::size_t Next(std::string_view text, std::string_view name, char after, std::size_t want) {
      if (!known || want < from || (at != npos && at < want)) {
        at = FindTagForm(text, name, after, want);
        from = want;
        known = true;
      }
      return at;
    }
  };
  std::string_view text_;
  std::string name_;
  TForm bare_, spaced_;
};

// Erases CR and LF bytes that stand at `at`.
void EraseLineBreaksAt(std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) ++end;
  text.erase(at, end - at);
}

// Walks the items of a text split at a separator outside single quotes.
class TItemReader {
 public:
  TItemReader(std::string_view text, char sep) : rest_(text), sep_(sep) {}
  // The next raw (untrimmed) item; false when the text is used up.
  bool Next(std::string_view& item) {
    if (rest_.empty()) return false;
    bool inQuotes = false;
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      char c = rest_[i];
      if (c == sep_ && !inQuotes) {
        item = rest_.substr(0, i);
        rest_ = rest_.substr(i + 1);
        return true;
      }
      if (c == '\'') inQuotes = !inQuotes;
    }
    item = rest_;
    rest_ = {};
    return true;
  }

 private:
  std::string_view rest_;
  char sep_;
};

std::string_view ItemView(std::string_view text, int n, char sep) {
  if (n < 1) return {};
  TItemReader reader(text, sep);
  std::string_view item;
  for (int i = 1; reader.Next(item); ++i)
    if (i == n) return TrimView(item);
  return {};
}

// Replaces every occurrence of `from` by `to` in one left-to-right pass.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != npos; pos = hit + from.size())
    out.append(text.substr(pos, hit - pos)).append(to);
  out.append(text.substr(pos));
  return out;
}

void AppendHex2(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

// Deletes `count` bytes at offset `at` (clamped) and inserts `with` there.
void Splice(std::string& text, std::size_t at, std::size_t count, std::string_view with) {
  at = std::min(at, text.size());
  count = std::min(count, text.size() - at);
  text.replace(at, count, with);
}

}  // namespace

// ---- Locating tags --------------------------------------------------------------------------

std::size_t FindTagStart(std::string_view name, std::string_view text) {
  return TTagFinder(text, name).FindFrom(0) + 1;  // npos + 1 == 0
}

std::size_t FindCharFrom(char ch, std::size_t start, std::string_view text) {
  if (start < 1 || start > text.size()) return 0;
  std::size_t hit = text.find(ch, start - 1);
  return hit == npos ? 0 : hit + 1;
}

TTagElement FindTagElement(std::string_view name, std::string_view text) {
  return FindTagElementNoBare(name, text, false);
}

TTagElement FindTagElementNoBare(std::string_view name, std::string_view text, bool noBareOpen) {
  TTagElement result;
  if (text.empty()) return result;

  std::string closeName = "/";
  closeName.append(name);
  TTagFinder opens(text, name, noBareOpen), closes(text, closeName);

  const std::size_t s = opens.FindFrom(0);  // offset of the element's "<"
  if (s == npos) return result;
  result.Start = s + 1;

  // What removal deletes: from s through `last` (npos: to the end), then the line breaks after.
  auto removeThrough = [&](std::size_t last) {
    std::size_t end = last == npos ? text.size() : last + 1;
    while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) ++end;
    result.End = end;
    return result;
  };

  // An element without a closing tag loses its opening tag alone (to the end without a ">").
  const std::size_t openEnd = text.find('>', s + 1);
  if (openEnd == npos) return removeThrough(npos);

  // Walk the rest after the opening tag, counting nested opening tags. `off` is the offset where
  // the rest starts; d and c are the next opening and closing tag in it as offsets into the text,
  // dRel and cRel as positions in the rest (0: none). As in the language's definition, dRel is
  // not looked up again after a nested closing tag is passed while cRel is, and the two are then
  // compared across different rests: so two nested elements in a row close the outer element at
  // the second one.
  std::size_t off = openEnd + 1;
  int depth = 0;
  std::size_t d, c, dRel, cRel;
  bool balanced = true;
  auto rel = [&](std::size_t at) { return at == npos ? 0 : at - off + 1; };
  do {
    d = opens.FindFrom(off);
    c = closes.FindFrom(off);
    dRel = rel(d);
    cRel = rel(c);
    if (dRel > 0 && cRel > dRel) {
      ++depth;
      const std::size_t e = text.find('>', d + 1);
      if (e == npos) { balanced = false; break; }
      off = e + 1;
    } else if (depth > 0) {
      --depth;
      if (c == npos) { balanced = false; break; }
      const std::size_t e = text.find('>', c + 1);
      if (e == npos) { balanced = false; break; }
      off = e + 1;
      c = closes.FindFrom(off);
      cRel = rel(c);
    }
  } while ((dRel != 0 && cRel >= dRel) || depth != 0);

  if (!balanced || c == npos) return removeThrough(openEnd);

  const std::size_t close = c;  // offset of the matching closing tag's "<"
  result.Body = Trim(text.substr(openEnd + 1, close - openEnd - 1));
  return removeThrough(text.find('>', close + 1));
}

std::string ExtractTagBody(std::string_view name, std::string& text, bool remove) {
  TTagElement element = FindTagElement(name, text);
  if (remove && element.Start) text.erase(element.Start - 1, element.End - (element.Start - 1));
  return std::move(element.Body);
}

std::string GetOpenTagText(std::size_t start, std::string_view text, std::string_view name) {
  if (start < 1) return {};
  const std::size_t from = start - 1 + name.size() + 1;
  if (from >= text.size()) return {};
  std::size_t end = text.find('>', from);
  return std::string(text.substr(from, end == npos ? npos : end - from));
}

std::string CutOpenTag(std::string_view name, std::string& text, std::size_t start) {
  if (text.empty() || start < 1 || start > text.size()) return {};
  const std::size_t s = start - 1;
  std::size_t e = text.find('>', std::min(s + name.size() + 1, text.size()));
  std::size_t count = e == npos ? npos : e - s + 1;
  std::string tag = text.substr(s, count);
  text.erase(s, count);
  EraseLineBreaksAt(text, s);
  return tag;
}

// ---- Attributes, items, parameter lists -----------------------------------------------------

std::string GetAttr(std::string_view name, std::string_view tagText) {
  std::string key(name);
  key.push_back('=');
  const std::size_t p = tagText.find(key);
  if (p == npos) return {};
  if (p > 0 && !BlankChars.Has(tagText[p - 1]) && tagText[p - 1] != '<') return {};
  const std::size_t open = tagText.find('"', p + key.size());
  if (open == npos) return {};
  const std::size_t close = tagText.find('"', open + 1);
  return std::string(tagText.substr(open + 1, close == npos ? npos : close - open - 1));
}

std::string GetItem(std::string_view text, int n, char sep) {
  return std::string(ItemView(text, n, sep));
}

std::vector<std::string_view> SplitItems(std::string_view text, char sep) {
  std::vector<std::string_view> items;
  TItemReader reader(text, sep);
  std::string_view raw;
  while (reader.Next(raw)) {
    const std::string_view item = TrimView(raw);
    if (item.empty()) break;
    items.push_back(item);
  }
  return items;
}

void ParseParamList(std::string_view text, TParamList& list, bool clear, char sep) {
  if (clear) list.Clear();
  TItemReader reader(TrimView(text), sep);
  std::string_view raw;
  while (reader.Next(raw)) {
    std::string_view item = TrimView(raw);
    if (item.empty()) break;  // an empty item ends the parse
    std::string_view name = ItemView(item, 1, '=');
    if (list.Find(name))
      list.Set(name, ItemView(item, 2, '='));
    else
      list.Append(std::string(item));
  }
}

std::string GetKeyedItem(std::string_view key, std::string_view text, char itemSep, char keySep) {
  TItemReader reader(text, itemSep);
  std::string_view raw;
  while (reader.Next(raw)) {
    std::string_view item = TrimView(raw);
    if (item.empty()) break;
    if (ItemView(item, 1, keySep) == key) return std::string(ItemView(item, 2, keySep));
  }
  return {};
}

// ---- Parameter substitution -----------------------------------------------------------------

std::string SubstituteParams(const TParamList& a, const TParamList& b, std::string_view text,
                             TSubstitution how) {
  return SubstituteParams(a, b, text, [how](const TParamList& list, std::size_t entry, std::string_view) {
    std::string value(TParamList::EntryValue(list[entry]));
    return how == TSubstitution::EncodeValues ? EncodeQuotes(value) : value;
  });
}

std::string SubstituteParams(const TParamList& a, const TParamList& b, std::string_view text,
                             const TValueOf& valueOf) {
  std::string result(text);
  if (result.find('@') == npos) return result;  // nothing to replace: skip every pass
  std::string token = "@";
  std::string next;
  for (const TParamList* list : {&a, &b}) {
    for (const std::string& entry : *list) {
      std::string_view name = TParamList::EntryName(entry);
      token.resize(1);
      token.append(name);
      std::size_t hit = result.find(token);
      if (hit == npos) continue;
      // The entry whose value a lookup of the name gives (this one, unless an earlier one has it).
      const auto found = list->Find(name);
      const std::string value = found ? valueOf(*list, *found, name) : std::string();
      // One pass that never rescans an inserted value for this token.
      next.clear();
      next.reserve(result.size());
      std::size_t pos = 0;
      for (; hit != npos; hit = result.find(token, pos)) {
        next.append(result, pos, hit - pos).append(value);
        pos = hit + token.size();
        if (next.size() > MaxSubstitutedSize)
          throw std::length_error("parameter substitution makes the page larger than 64 MiB");
      }
      next.append(result, pos, npos);
      result.swap(next);
      if (result.find('@') == npos) return result;
    }
  }
  return result;
}

// ---- Quoting --------------------------------------------------------------------------------

std::string EncodeQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\'': out += "%27"; break;
      case ';': out += "%3B"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string DecodeQuotes(std::string_view text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "%22", "\""), "%27", "'"), "%3B", ";");
}

std::string EscapeChars(int mode, std::string_view text, const TCharSet& chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!chars.Has(c)) {
      out.push_back(c);
      continue;
    }
    const unsigned char code = static_cast<unsigned char>(c);
    switch (mode) {
      case 0: out += "'+chr(" + std::to_string(code) + ")+'"; break;
      case 2: out += "'||chr(" + std::to_string(code) + ")||'"; break;
      default:  // 1, and any unknown mode: never let a member through unchanged
        out.push_back('%');
        AppendHex2(out, code);
    }
  }
  return out;
}

// ---- Replacing ------------------------------------------------------------------------------

bool ReplaceFirst(std::string& text, std::string_view oldText, std::size_t extra,
                  std::string_view newText) {
  if (oldText == newText) return false;
  const std::size_t p = text.find(oldText);
  if (p == npos) return false;
  Splice(text, p, oldText.size() + extra, newText);
  return true;
}

bool ReplaceWord(std::string& text, std::string_view oldText, std::string_view newText,
                 const TCharSet& wordEnds, bool ignoreCase, std::size_t extra) {
  const std::string wanted = ignoreCase ? UpperCp1251(oldText) : std::string(oldText);
  if (wanted == (ignoreCase ? UpperCp1251(newText) : std::string(newText))) return false;
  const std::string haystack = ignoreCase ? UpperCp1251(text) : std::string();
  const std::string_view scan = ignoreCase ? std::string_view(haystack) : std::string_view(text);
  for (std::size_t p = scan.find(wanted); p != npos; p = scan.find(wanted, p + 1)) {
    const std::size_t after = p + wanted.size();
    if (after == scan.size() || wordEnds.Has(scan[after])) {
      Splice(text, p, wanted.size() + extra, newText);
      return true;
    }
  }
  return false;
}

bool ReplaceColonParam(std::string& text, std::string_view name, std::size_t extra,
                       std::string_view newText) {
  return ReplaceFirst(text, ":" + UpperAscii(name), extra, newText);
}

std::string CommaToDot(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ',', '.');
  return out;
}

// ---- Small utilities ------------------------------------------------------------------------

std::string JoinNonEmpty(std::string_view left, std::string_view right, std::string_view sep) {
  if (left.empty()) return std::string(right);
  std::string out(left);
  out.append(sep).append(right);
  return out;
}

std::string WordAfterChar(char ch, std::string_view text) {
  const std::size_t p = text.find(ch);
  if (p == npos) return {};
  std::size_t e = p + 1;
  while (e < text.size() && !WordEndChars.Has(text[e])) ++e;
  return std::string(text.substr(p + 1, e - p - 1));
}

// ---- Data library operations ----------------------------------------------------------------

void SplitStatements(std::string_view text, std::vector<std::string>& list) {
  bool inDouble = false, inSingle = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') inDouble = !inDouble;
    else if (c == '\'') inSingle = !inSingle;
    else if (c == ';' && !inDouble && !inSingle) {
      list.push_back(Trim(text.substr(from, i - from)));
      from = i + 1;
    }
  }
  if (from < text.size()) list.push_back(Trim(text.substr(from)));
}

std::string HtmlQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') out += "&#34;";
    else if (c == '\'') out += "&#39;";
    else out.push_back(c);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool SubstituteField(std::string& text, std::string_view fieldName, std::string_view value) {
  static constexpr TCharSet fieldEnds = WordEndChars.With("\"%'(*+,-.<>");
  return ReplaceWord(text, "@" + UpperAscii(fieldName), HtmlQuotes(value), fieldEnds, false, 0);
}

}  // namespace tessera
