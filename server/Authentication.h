// The authentication step: every request carries Basic credentials, and a login record per
// client address and user name (a cookie file, or a row of the shared store) records whether
// that user passed the site's authentication page (and with which password, as a salted slow
// hash) and when the user was last seen.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/Dispatch.h"
#include "server/IniFile.h"
#include "server/LoginRecords.h"

namespace tessera {

inline constexpr const char* CookieSection = "cookie";

// Serialises every read and write of the cookie files.
class TCookieFiles {
 public:
  // The file's contents; an empty file when it is missing or unreadable.
  TIniFile Read(const std::string& path);
  // Reads the file, lets `change` edit it and writes it back, all under the one lock. False
  // when it could not be written.
  bool Update(const std::string& path, const std::function<void(TIniFile&)>& change);

 private:
  std::mutex lock_;
};

// The login records kept as cookie files in the sessions folder (this server's alone).
class TCookieFileLogins final : public TLoginBackend {
 public:
  TCookieFileLogins(const TFolders& folders, TCookieFiles& files) : folders_(folders), files_(files) {}
  bool Shared() const override { return false; }
  std::optional<TCookieRecord> Load(const std::string& name) override;
  void Save(const std::string& name, const TCookieRecord& record) override;
  void Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) override;
  // Removes the cookie files (names that begin with an address) last seen before `before`.
  void RemoveIdle(std::time_t before) override;

 private:
  const TFolders& folders_;
  TCookieFiles& files_;
};

// The idle limit in seconds: MaxTimeIdle minutes, held between 2 and 60.
long IdleLimitSeconds(const TSettings& settings);

// Called first for each request while authentication is on: false (and the request's
// credentials cleared) when the user has no credentials, a name that may not name a file, or
// was idle for longer than the idle limit; the record then says "auth" = "0". The user is seen
// now either way.
bool CheckIdleTime(const TDispatchContext& ctx, TLoginRecords& records, THttpRequest& request);

// Called next: true when the login record says the user passed with this very password, or
// when the authentication page answers "ok" now. Any answer other than "ok" or "fail" puts the
// "<b>Error script</b>:" page into the reply and raises `stop`.
bool Authenticate(const TDispatchContext& ctx, TLoginRecords& records, THttpRequest& request,
                  THttpReply& reply, bool& stop);

// The name of the login record of a client address and user: address + "-" + user. An IPv6
// address is written in its canonical form with "_" for each ":" (an IPv4 address mapped into
// IPv6 as the IPv4 address), so each address keeps exactly one name. Empty when the user name
// holds "/", "\", ":", a ".." segment or a NUL byte, when the address is none, or when the name
// would be too long for a file name: such names never touch a record.
std::string CookieName(const std::string& clientAddress, const std::string& user);
// The cookie file of that record: sessions folder + "/" + its name; empty as above.
std::string CookieFileName(const std::string& sessionsFolder, const std::string& clientAddress,
                           const std::string& user);

// What a cookie file says.
TCookieRecord ReadCookieRecord(const TIniFile& ini);

// CheckIdleTime and Authenticate at once when both pass from what the records hold in memory
// (see TLoginRecords::PassedInMemory): true then, with the effects of both. False when either
// needs more (a record to read, a page to run, a password to hash, a refusal to store), and then
// nothing has changed and the two steps are to be taken as usual.
bool PassedInMemory(const TDispatchContext& ctx, TLoginRecords& records, const THttpRequest& request);

// A salted scrypt hash of a password: "scrypt$N$r$p$salt$hash" with the salt and the hash in
// hexadecimal. Takes a few tens of milliseconds on purpose.
std::string HashPassword(std::string_view password);
// True when `record` is a hash that HashPassword made of this password.
bool VerifyPassword(std::string_view password, std::string_view record);

// A hash record taken apart; none when it is malformed or its cost is out of bounds.
struct TPasswordRecord {
  std::uint64_t N = 0;
  std::uint32_t R = 0, P = 0;
  std::string Salt, Hash;  // raw bytes
};
std::optional<TPasswordRecord> ParsePasswordRecord(std::string_view record);

}  // namespace tessera
