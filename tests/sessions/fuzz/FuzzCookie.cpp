// Fuzzes what the session and authentication steps read from outside: a cookie file, the hash
// record in it, a date and time text, a Cookie header, and a client address and user name that
// would name a cookie file. Nothing may crash, and a name is either refused or stays one file
// name inside the sessions folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/Authentication.h"
#include "server/HttpSessions.h"
#include "server/Sessions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tessera::TCookieRecord rec = tessera::ReadCookieRecord(tessera::TIniFile::Parse(text));
  if (auto parsed = tessera::ParsePasswordRecord(rec.PassHash)) {
    if (parsed->N < 2 || parsed->Salt.empty() || parsed->Hash.size() < 16) __builtin_trap();
  }
  tessera::ParsePasswordRecord(text);
  tessera::ParseDateTimeText(text);
  tessera::CookieValues({text}, tessera::SessionCookieName);

  // The first line is the address, the rest the user name.
  std::size_t nl = text.find('\n');
  std::string address = text.substr(0, nl);
  std::string user = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  std::string name = tessera::CookieFileName("/s", address, user);
  if (!name.empty()) {
    if (name.compare(0, 3, "/s/") != 0) __builtin_trap();
    std::string file = name.substr(3);
    if (file.find('/') != std::string::npos || file.find('\0') != std::string::npos || file == "." ||
        file == ".." || file.size() > 255)
      __builtin_trap();
  }
  tessera::HtmlEscape(text);
  return 0;
}
