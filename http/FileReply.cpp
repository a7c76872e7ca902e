// Validators, conditional requests and byte ranges of file replies.
#include "http/FileReply.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "parser/ThreadMemo.h"

namespace tessera {

namespace {

// Turns a file's version and a request's conditional and range headers into the status, byte span
// and headers of the reply. AnswerFile drives it: it takes the tag and date from ValidatorsOf,
// then checks preconditions, revalidation and ranges in that order, and an earlier stage can end
// the answer before a later one is looked at. Dates and ranges that do not parse count as if the
// header were absent. The one state kept between calls is the per-thread store of validators.
constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by tm_mon when a date is written and searched by MonthIndex when one is read, so the
// order must stay January first.
constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole decimal number of at most 19 digits; none for anything else.
std::optional<std::uint64_t> Decimal(std::string_view s) {
  // The largest 19-digit number still fits in 64 bits, so the conversion below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit: "12x" leaves the pointer short of
  // the end and is refused.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

int MonthIndex(std::string_view name) {
  for (int i = 0; i < 12; ++i)
    if (name == Months[i]) return i;
  return -1;
}

// "hh:mm:ss"
bool ClockTime(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  auto two = [&](std::size_t at, int& out, int max) {
    auto v = Decimal(s.substr(at, 2));
    if (!v || *v > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<int>(*v);
    return true;
  };
  // Second 60 is let through for a leap second; timegm later carries it into the next minute. On
  // failure some of the outputs may already be written.
  return two(0, h, 23) && two(3, m, 59) && two(6, sec, 60);
}

// Splits an entity tag list at commas that are outside quotes.
std::vector<std::string_view> TagList(std::string_view list) {
  std::vector<std::string_view> tags;
  std::size_t start = 0;
  bool quoted = false;
  // Runs one step past the end, so the last tag is closed by the same branch as those before a
  // comma.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    // A comma inside quotes belongs to its tag: "a,b", "c" gives two tags, not three. The tags are
    // views into `list` and must not outlive it.
    if (i < list.size() && list[i] == '"') quoted = !quoted;
    if (i == list.size() || (list[i] == ',' && !quoted)) {
      std::string_view tag = Trim(list.substr(start, i - start));
      if (!tag.empty()) tags.push_back(tag);
      start = i + 1;
    }
  }
  return tags;
}

// Dropping the weak mark makes W/"x" and "x" equal, which is the weak comparison NoneMatchHits
// needs.
std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// The validators of a file version. Each thread keeps those of the last few files it answered
// (by inode): a site's files are asked for again and again, and writing the two costs a third
// of a small file's answer (bench/instructions.sh: 15,200 against 20,800 instructions a
// kept-alive request of 1 KiB).
struct TValidators {
  std::string ETag, Modified;
};
const TValidators& ValidatorsOf(const TFileVersion& file) {
  thread_local std::array<TThreadMemo<TFileVersion, TValidators>, 16> kept;
  // Inodes 5 and 21 share slot 5, so a caller must be done with the returned reference before it
  // asks for another version on this thread. The key is the whole version, not the inode alone, so
  // a changed size or time is not answered with the old tag.
  return kept[file.Inode % kept.size()].Get(file, [&file] {
    return TValidators{StrongETag(file), HttpDate(file.ModifiedSeconds)};
  });
}

}  // namespace

std::string HttpDate(std::time_t when) {
  std::tm t{};
  ::gmtime_r(&when, &t);
  const int year = t.tm_year + 1900;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", Days[t.tm_wday % 7],
                t.tm_mday, Months[t.tm_mon % 12], year, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // The three forms differ in their separators and order; as words they are
  //   Sun 06 Nov 1994 08:49:37 GMT | Sunday 06 Nov 94 08:49:37 GMT | Sun Nov 6 08:49:37 1994
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '-') {
      // Neighbouring separators, as in ", " or the padded day of "Nov  6", give no empty word.
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + 1;
      // No form has more than six words, so a long header is given up early instead of being split
      // to its end.
      if (words.size() > 6) return std::nullopt;
    }
  }
  std::string_view day, month, year, clock;
  // The weekday, words[0], is never checked against the date.
  if (words.size() == 6 && words[5] == "GMT") {
    day = words[1], month = words[2], year = words[3], clock = words[4];
  } else if (words.size() == 5) {
    month = words[1], day = words[2], clock = words[3], year = words[4];
  } else {
    return std::nullopt;
  }
  std::tm t{};
  auto d = Decimal(day), y = Decimal(year);
  int mon = MonthIndex(month);
  if (!d || *d < 1 || *d > 31 || !y || mon < 0 || (year.size() != 2 && year.size() != 4) ||
      !ClockTime(clock, t.tm_hour, t.tm_min, t.tm_sec))
    return std::nullopt;
  // Two-digit years pivot at 70: 94 becomes 1994 and 25 becomes 2025.
  std::uint64_t fullYear = year.size() == 2 ? (*y < 70 ? 2000 + *y : 1900 + *y) : *y;
  if (fullYear < 1970 || fullYear > 9999) return std::nullopt;
  t.tm_mday = static_cast<int>(*d);
  t.tm_mon = mon;
  t.tm_year = static_cast<int>(fullYear) - 1900;
  // timegm reads the fields as UTC; mktime would shift the moment by the server's time zone.
  return ::timegm(&t);
}

std::string StrongETag(const TFileVersion& file) {
  // Room for the longest tag: four numbers of 16 hex digits, three dashes and two quotes make 69
  // characters.
  char text[80];
  char* out = text;
  char* const end = text + sizeof text;
  *out++ = '"';
  for (std::uint64_t part : {file.Size, static_cast<std::uint64_t>(file.ModifiedSeconds),
                             static_cast<std::uint64_t>(static_cast<unsigned long>(file.ModifiedNanoseconds)),
                             file.Inode}) {
    // Only the first number stands right after the opening quote and goes without a dash. Size
    // 1024, second 16, nanosecond 0 and inode 255 give "400-10-0-ff".
    if (out != text + 1) *out++ = '-';
    out = std::to_chars(out, end, part, 16).ptr;
  }
  *out++ = '"';
  return std::string(text, static_cast<std::size_t>(out - text));
}

bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  if (Trim(ifNoneMatch) == "*") return true;
  for (std::string_view tag : TagList(ifNoneMatch))
    if (Opaque(tag) == Opaque(etag)) return true;
  return false;
}

bool MatchHits(std::string_view ifMatch, std::string_view etag) {
  if (Trim(ifMatch) == "*") return true;
  // The strong comparison: a weak tag matches nothing.
  for (std::string_view tag : TagList(ifMatch))
    if (!tag.starts_with("W/") && tag == etag) return true;
  return false;
}

TByteRange ParseRange(std::string_view header, std::uint64_t size) {
  TByteRange whole;
  header = Trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return whole;
  // Setting bit 0x20 lowers ASCII letters, so "Bytes=" is accepted too.
  for (std::size_t i = 0; i < unit.size(); ++i)
    if ((header[i] | 0x20) != unit[i] && header[i] != unit[i]) return whole;
  std::string_view ranges = Trim(header.substr(unit.size()));
  // Several ranges are answered with the whole file rather than a multipart reply.
  if (ranges.find(',') != std::string_view::npos) return whole;
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view a = Trim(ranges.substr(0, dash)), b = Trim(ranges.substr(dash + 1));
  TByteRange r;
  if (a.empty()) {  // a suffix: the last N bytes
    auto n = Decimal(b);
    if (!n) return whole;
    // Must come before the `size - 1` below, which would wrap around for an empty file.
    if (*n == 0 || size == 0) return {TByteRange::TKind::Unsatisfiable};
    r.Kind = TByteRange::TKind::Part;
    // On 2000 bytes, "-500" gives 1500..1999; on 300 bytes it gives the whole 0..299.
    r.First = *n >= size ? 0 : size - *n;
    r.Last = size - 1;
    return r;
  }
  auto first = Decimal(a);
  if (!first) return whole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = Decimal(b);
    if (!l || *l < *first) return whole;  // an invalid range is ignored
    // An end past the file is cut to its last byte: "500-9999" on 2000 bytes gives 500..1999.
    last = std::min(*l, last);
  }
  // Tested after the order of the two ends, so on 2000 bytes "5000-10" is ignored while "5000-" is
  // unsatisfiable. An empty file ends here for every start.
  if (*first >= size) return {TByteRange::TKind::Unsatisfiable};
  r.Kind = TByteRange::TKind::Part;
  r.First = *first;
  r.Last = last;
  return r;
}

TFileAnswer AnswerFile(const TFileConditions& request, const TFileVersion& file, std::string_view coding) {
  TFileAnswer answer;
  const TValidators& validators = ValidatorsOf(file);
  std::string codedTag;
  if (!coding.empty()) {
    codedTag = validators.ETag;
    // Inserted before the closing quote: "400-10-0-ff" becomes "400-10-0-ff-gzip", so a cached
    // coded body is not taken for the plain one.
    codedTag.insert(codedTag.size() - 1, "-" + std::string(coding));
  }
  const std::string& etag = coding.empty() ? validators.ETag : codedTag;
  const std::string& modified = validators.Modified;
  // The preconditions: a change is to be made only to the version the client names.
  if (!Trim(request.IfMatch).empty()) {
    if (!MatchHits(request.IfMatch, etag)) answer.Status = 412;
  } else if (auto since = ParseHttpDate(Trim(request.IfUnmodifiedSince))) {
    // HTTP dates carry whole seconds, so the nanoseconds of the version play no part here.
    if (file.ModifiedSeconds > *since) answer.Status = 412;
  }
  if (answer.Status == 412) return answer;
  answer.Headers.reserve(4);
  answer.Headers.emplace_back("Accept-Ranges", coding.empty() ? "bytes" : "none");
  answer.Headers.emplace_back("ETag", etag);
  answer.Headers.emplace_back("Last-Modified", modified);
  bool notModified = false;
  if (!Trim(request.IfNoneMatch).empty()) {
    // Once If-None-Match is present its result is final: a tag that misses is not rescued by a
    // matching date.
    notModified = NoneMatchHits(request.IfNoneMatch, etag);
  } else if (auto since = ParseHttpDate(Trim(request.IfModifiedSince))) {
    notModified = file.ModifiedSeconds <= *since;
  }
  if (notModified) {
    answer.Status = 304;
    return answer;
  }
  // The size of the plain file, even with a coding; ServeFile puts the compressed size in its
  // place.
  answer.Length = file.Size;
  if (Trim(request.Range).empty() || !coding.empty()) return answer;
  if (std::string_view ifRange = Trim(request.IfRange); !ifRange.empty()) {
    // Only this very version may be resumed: a strong tag, or the exact modification date.
    bool same = ifRange.starts_with('"') ? ifRange == etag : ifRange == modified;
    // A version that changed gets the full 200 reply, so the client does not join pieces of two
    // versions. A weak tag fails too, as it is compared with the date.
    if (!same) return answer;
  }
  TByteRange range = ParseRange(request.Range, file.Size);
  if (range.Kind == TByteRange::TKind::Unsatisfiable) {
    answer.Status = 416;
    answer.Length = 0;
    answer.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.Size));
  } else if (range.Kind == TByteRange::TKind::Part) {
    answer.Status = 206;
    answer.Offset = range.First;
    // Both ends are inclusive: 1500..1999 is 500 bytes.
    answer.Length = range.Last - range.First + 1;
    answer.Headers.emplace_back("Content-Range", "bytes " + std::to_string(range.First) + "-" +
                                                     std::to_string(range.Last) + "/" +
                                                     std::to_string(file.Size));
  }
  return answer;
}

}  // namespace tessera
