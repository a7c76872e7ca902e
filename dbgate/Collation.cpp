// The "<language>-x-icu" collations of SQLite sessions over ICU collators.
#include "dbgate/Collation.h"

#include <sqlite3.h>
#include <unicode/uclean.h>
#include <unicode/ucol.h>

#include <atomic>

#include <string>
#include <string_view>

#include "dbgate/RowEngine.h"
#include "parser/Charset.h"

namespace tessera::dbgate {
namespace {

constexpr std::string_view kSuffix = "-x-icu";

// ICU keeps the rules it loaded in caches of its own until u_cleanup. In this process ICU is
// this library's alone, and unloading the library unloads ICU too, which would strand those
// caches: they are given back as the library is unloaded. The object is made as the library is
// loaded, so it goes after the pools made later, whose sessions close their collators first.
struct TIcuCleanup {
  std::atomic<bool> Used{false};
  ~TIcuCleanup() {
    if (Used.load()) u_cleanup();
  }
} icuCleanup;

// Compares two texts of the site's charset by the collator's rules.
int Compare(void* collator, int leftSize, const void* left, int rightSize, const void* right) {
  std::string_view a(static_cast<const char*>(left), static_cast<std::size_t>(leftSize));
  std::string_view b(static_cast<const char*>(right), static_cast<std::size_t>(rightSize));
  std::string utf8a, utf8b;
  if (SiteCharset() == TCharset::Cp1251) {
    utf8a = Cp1251ToUtf8(a);
    utf8b = Cp1251ToUtf8(b);
    a = utf8a;
    b = utf8b;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(static_cast<UCollator*>(collator), a.data(),
                                              static_cast<int32_t>(a.size()), b.data(),
                                              static_cast<int32_t>(b.size()), &status);
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
  return r == UCOL_LESS ? -1 : r == UCOL_EQUAL ? 0 : 1;
}

void Close(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }

// A statement names a collation the session does not have: made here when its name has the form.
void Needed(void*, sqlite3* db, int, const char* name) {
  const std::string_view n(name);
  if (n.size() <= kSuffix.size() || !n.ends_with(kSuffix)) return;
  std::string language(n.substr(0, n.size() - kSuffix.size()));
  if (language == "und") language.clear();  // the root rules, for no language in particular
  UErrorCode status = U_ZERO_ERROR;
  icuCleanup.Used = true;
  UCollator* collator = ucol_open(language.c_str(), &status);
  if (U_FAILURE(status) || !collator) return;  // the statement then fails: no such collation
  sqlite3_create_collation_v2(db, name, SQLITE_UTF8, collator, Compare, Close);
}

}  // namespace

void AddLanguageCollations(sqlite3* db) { sqlite3_collation_needed(db, nullptr, Needed); }

}  // namespace tessera::dbgate
