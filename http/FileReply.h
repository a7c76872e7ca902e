// The rules of answering a request for a file: validators (ETag, Last-Modified), conditional
// requests (304) and byte ranges (206, 416). Plain functions, no I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of a moment in seconds since 1970.
std::string HttpDate(std::time_t when);
// The moment an HTTP date names, in any of the three forms clients send; none when it is no date.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// What identifies one version of a file: its size, modification time and inode.
struct TFileVersion {
  std::uint64_t Size = 0;
  std::time_t ModifiedSeconds = 0;
  long ModifiedNanoseconds = 0;
  std::uint64_t Inode = 0;
  bool operator==(const TFileVersion&) const = default;
};
// The strong entity tag of a file version, quotes included.
std::string StrongETag(const TFileVersion& file);

// True when an If-None-Match value (a list of entity tags, or "*") matches `etag`; weak tags
// compare by their opaque part, as that header wants.
bool NoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// True when an If-Match value ("*", or a list of entity tags) names `etag`, by the strong
// comparison.
bool MatchHits(std::string_view ifMatch, std::string_view etag);

// A Range header read against a file of `size` bytes.
struct TByteRange {
  enum class TKind {
    Whole,          // no range, another unit, a malformed or a multi-range header: the whole file
    Part,           // one satisfiable range: First..Last inclusive
    Unsatisfiable,  // one range that starts past the end
  };
  TKind Kind = TKind::Whole;
  std::uint64_t First = 0, Last = 0;
};
TByteRange ParseRange(std::string_view header, std::uint64_t size);

// The request headers that decide a file reply.
struct TFileConditions {
  std::string IfNoneMatch;
  std::string IfModifiedSince;
  std::string Range;
  std::string IfRange;
  std::string IfMatch;
  std::string IfUnmodifiedSince;
};

// How to answer: the status, the part of the file to send and the headers to add.
struct TFileAnswer {
  int Status = 200;  // 200, 206, 304, 412 or 416
  std::uint64_t Offset = 0, Length = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
};
// Applies the preconditions (If-Match, else If-Unmodified-Since: 412 when they fail, with no
// validators), the conditional rules (If-None-Match wins over If-Modified-Since) and then the
// range rules (If-Range must name this very version) to a request for `file`. With `coding` the
// body goes out in that content coding: its entity tag names the coding, and no ranges are
// offered or served.
TFileAnswer AnswerFile(const TFileConditions& request, const TFileVersion& file, std::string_view coding = {});

}  // namespace tessera
