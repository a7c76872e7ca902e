// The idle check, the authentication page, the cookie files and the password hash.
#include "server/Authentication.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "pages/PagePaths.h"
#include "server/RunEnv.h"
#include "server/Sessions.h"

namespace tessera {

namespace {

// scrypt with 4 MiB of memory: about 20-40 ms a hash on the machines we run on.
constexpr std::uint64_t HashN = 1u << 12;
constexpr std::uint32_t HashR = 8, HashP = 1;
// HashBytes fixes the length of new hashes only; a stored record is checked at the length of its
// own hash.
constexpr std::size_t SaltBytes = 16, HashBytes = 32;
// Bounds for records read back, so that an edited file cannot make a check take forever.
constexpr std::uint64_t MaxN = 1u << 20;
constexpr std::uint32_t MaxR = 32, MaxP = 16;
// The ceiling handed to scrypt. ParsePasswordRecord admits a record only up to half of it: N 2^20
// with R 4 needs 128 * 2^20 * 4 = 512 MiB and passes, while R 8 needs 1 GiB and is refused.
constexpr std::uint64_t MaxMem = 1ull << 30;

std::string Hex(const std::string& bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += Digits[c >> 4];
    out += Digits[c & 15];
  }
  return out;
}

// Takes two digits at a time, so an odd length is refused at once. An empty text gives an empty
// string, not a failure, so callers check for that themselves.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // from_chars stops quietly at the first character that is no digit, so "4g" would read as 4;
    // comparing the end pointer refuses it.
    if (r.ec != std::errc() || r.ptr != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// Accepts a decimal number only when it fills the whole text: "12x", " 12", an empty text and a
// value too large for T all fail. On a failed conversion `out` may keep its old value, so callers
// test the result.
template <class T>
bool Number(std::string_view text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

// Derives `length` bytes from the password. The same salt, costs and length must be passed again
// to get the same bytes; none when OpenSSL refuses the parameters or fails.
std::optional<std::string> Scrypt(std::string_view password, const std::string& salt, std::uint64_t n,
                                  std::uint32_t r, std::uint32_t p, std::size_t length) {
  std::string out(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, MaxMem, reinterpret_cast<unsigned char*>(out.data()),
                     out.size()) != 1)
    return std::nullopt;
  return out;
}

// The canonical text of a client address, fit for a file name; empty when it is no address.
std::string AddressForFileName(const std::string& address) {
  char text[INET6_ADDRSTRLEN] = "";
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "";
  }
  if (!::inet_ntop(AF_INET6, &v6, text, sizeof text)) return "";
  // Neither form ever holds "_" or "-", so the name still parts at its first "-" into one
  // address and one user name.
  std::string out = text;
  // "::1" becomes "__1". RemoveIdle turns the "_" back into ":" to recognise such names.
  std::replace(out.begin(), out.end(), ':', '_');
  return out;
}

bool UnsafeUserName(const std::string& user) {
  // The explicit length 4 keeps the NUL byte in the searched set; without it the literal would end
  // before that byte.
  if (user.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) return true;
  return user == "..";  // with no separator allowed, ".." is the only ".." segment there is
}

}  // namespace

std::string CookieName(const std::string& clientAddress, const std::string& user) {
  if (user.empty() || UnsafeUserName(user)) return {};
  std::string address = AddressForFileName(clientAddress);
  if (address.empty()) return {};
  std::string name = address + "-" + user;
  if (name.size() > NAME_MAX) return {};
  return name;
}

std::string CookieFileName(const std::string& sessionsFolder, const std::string& clientAddress,
                           const std::string& user) {
  std::string name = CookieName(clientAddress, user);
  return name.empty() ? name : JoinFolder(sessionsFolder, name);
}

// Takes the same lock as Update, so a read never falls between another thread's load and its
// write.
TIniFile TCookieFiles::Read(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  TIniFile ini;
  ini.Load(path);
  return ini;
}

// `change` runs with the lock held, and the mutex is not recursive: calling Read or Update of the
// same object from inside it would deadlock.
bool TCookieFiles::Update(const std::string& path, const std::function<void(TIniFile&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  TIniFile ini;
  ini.Load(path);
  change(ini);
  // The new text goes into a temporary file whose name no cookie file can have (they begin
  // with an address), then replaces the file at once. The file holds a password hash: 0600.
  std::string folder = path.substr(0, path.rfind('/') + 1);
  // The temporary file lies in the target's own folder because rename cannot move a file across
  // file systems.
  std::string tmp = folder + ".cookie-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = ini.Text();
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take only part of the text, so the loop goes on from what was done; an interrupted
  // call is simply repeated.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // close stands before `&& ok` so that the descriptor is released even after a failed write, and
  // its own error counts as well.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  // After any failure the old cookie file is still in place; only the temporary one is removed.
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

TCookieRecord ReadCookieRecord(const TIniFile& ini) {
  TCookieRecord rec;
  long long auth = 0;
  // A missing or non-numeric "auth" leaves Auth as the record was created; any number other than 0
  // means passed.
  if (auto text = ini.Read(CookieSection, "auth"); text && Number(std::string_view(*text), auth))
    rec.Auth = auth != 0;
  if (auto text = ini.Read(CookieSection, "datetime")) rec.DateTime = ParseDateTimeText(*text);
  rec.PassHash = ini.Read(CookieSection, "passhash").value_or("");
  return rec;
}

std::optional<TPasswordRecord> ParsePasswordRecord(std::string_view record) {
  std::string_view parts[6];
  for (int i = 0; i < 6; ++i) {
    std::size_t dollar = record.find('$');
    // Exactly six fields: the first five must be followed by "$" and the sixth must not. Five
    // fields fail at i = 4, seven at i = 5.
    if ((dollar == std::string_view::npos) != (i == 5)) return std::nullopt;
    parts[i] = record.substr(0, dollar);
    record = dollar == std::string_view::npos ? std::string_view() : record.substr(dollar + 1);
  }
  TPasswordRecord rec;
  if (parts[0] != "scrypt" || !Number(parts[1], rec.N) || !Number(parts[2], rec.R) ||
      !Number(parts[3], rec.P))
    return std::nullopt;
  // N a power of two above 1, and the cost bounded.
  if (rec.N < 2 || (rec.N & (rec.N - 1)) != 0 || rec.N > MaxN || rec.R < 1 || rec.R > MaxR ||
      rec.P < 1 || rec.P > MaxP || 128 * rec.N * rec.R > MaxMem / 2)
    return std::nullopt;
  auto salt = Unhex(parts[4]), hash = Unhex(parts[5]);
  // VerifyPassword derives as many bytes as the stored hash has, so the 16 to 64 limit keeps a
  // very short hash from matching by chance and a long one from adding work.
  if (!salt || !hash || salt->empty() || hash->size() < 16 || hash->size() > 64) return std::nullopt;
  rec.Salt = std::move(*salt);
  rec.Hash = std::move(*hash);
  return rec;
}

// Each call draws a fresh salt, so the same password gives a different record every time; compare
// through VerifyPassword, never as text. Throws when random bytes or the hash cannot be had.
std::string HashPassword(std::string_view password) {
  std::string salt(SaltBytes, '\0');
  for (std::size_t done = 0; done < salt.size();) {
    ssize_t n = ::getrandom(salt.data() + done, salt.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("No random source: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  auto hash = Scrypt(password, salt, HashN, HashR, HashP, HashBytes);
  if (!hash) throw std::runtime_error("Password hashing failed");
  // With the present constants the record reads "scrypt$4096$8$1$", then 32 hex digits of salt,
  // "$" and 64 hex digits of hash. ParsePasswordRecord depends on this order.
  return "scrypt$" + std::to_string(HashN) + "$" + std::to_string(HashR) + "$" + std::to_string(HashP) +
         "$" + Hex(salt) + "$" + Hex(*hash);
}

bool VerifyPassword(std::string_view password, std::string_view record) {
  auto rec = ParsePasswordRecord(record);
  if (!rec) return false;
  // Costs and salt come from the record, not from the constants above, so changing those constants
  // leaves stored records verifiable.
  auto hash = Scrypt(password, rec->Salt, rec->N, rec->R, rec->P, rec->Hash.size());
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of the hash matched.
  return hash && CRYPTO_memcmp(hash->data(), rec->Hash.data(), hash->size()) == 0;
}

std::optional<TCookieRecord> TCookieFileLogins::Load(const std::string& name) {
  std::string path = JoinFolder(folders_.SessionsFolder, name);
  struct stat st {};
  // Read gives an empty file for a missing one, so the stat is what tells "no record" from a
  // record without entries.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ReadCookieRecord(files_.Read(path));
}

void TCookieFileLogins::Save(const std::string& name, const TCookieRecord& record) {
  files_.Update(JoinFolder(folders_.SessionsFolder, name), [&](TIniFile& ini) {
    ini.Write(CookieSection, "auth", record.Auth ? "1" : "0");
    // A record without a time is written as time 0, the epoch, which counts as long idle.
    ini.Write(CookieSection, "datetime", DateTimeText(record.DateTime.value_or(0)));
    ini.Write(CookieSection, "passhash", record.PassHash);
  });
}

void TCookieFileLogins::Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) {
  for (const auto& entry : seen) {
    const std::time_t at = entry.second;  // (a lambda may not capture a structured binding here)
    std::string path = JoinFolder(folders_.SessionsFolder, entry.first);
    struct stat st {};
    // Without this check Update would create the file anew, holding nothing but a "datetime".
    if (::stat(path.c_str(), &st) != 0) continue;  // removed meanwhile: nothing to renew
    files_.Update(path, [&](TIniFile& ini) {
      TCookieRecord rec = ReadCookieRecord(ini);
      // The time only moves forward: if the file already says 12:05, a sighting from 12:03 leaves
      // it alone. Reading and comparing inside the callback keeps both under the lock.
      if (!rec.DateTime || *rec.DateTime < at) ini.Write(CookieSection, "datetime", DateTimeText(at));
    });
  }
}

// Gathers the idle files first and unlinks them after the folder is closed, so that deleting does
// not disturb the listing.
void TCookieFileLogins::RemoveIdle(std::time_t before) {
  const std::string& folder = folders_.SessionsFolder;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> idle;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Only names of login records: an address (":" written as "_") before the first "-".
    std::size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    std::string address = name.substr(0, dash);
    std::replace(address.begin(), address.end(), '_', ':');
    // This also passes over Update's temporary files: ".cookie-XXXXXX" has ".cookie" before its
    // dash, which is no address.
    if (AddressForFileName(address).empty()) continue;
    std::string path = JoinFolder(folder, name);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped like a folder, whatever it points
    // to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    TCookieRecord rec = ReadCookieRecord(files_.Read(path));
    // A record without a readable time counts as idle and goes too.
    if (!rec.DateTime || *rec.DateTime < before) idle.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& path : idle) ::unlink(path.c_str());
}

// A setting of 0 gives 120 seconds, 15 gives 900 and 90 gives 3600.
long IdleLimitSeconds(const TSettings& settings) { return std::clamp(settings.MaxTimeIdle, 2, 60) * 60L; }

bool CheckIdleTime(const TDispatchContext& ctx, TLoginRecords& records, THttpRequest& request) {
  std::string name = CookieName(request.ClientAddress, request.UserName);
  if (name.empty()) return false;
  bool active = records.CheckIdle(name, IdleLimitSeconds(*ctx.Settings.Current()));
  if (!active) {
    // With the credentials emptied, Authenticate and PassedInMemory refuse this request at their
    // first test.
    request.UserName.clear();
    request.Password.clear();
  }
  return active;
}

bool PassedInMemory(const TDispatchContext& ctx, TLoginRecords& records, const THttpRequest& request) {
  // The credentials Authenticate refuses before it looks at any record.
  if (request.UserName.empty() || request.Password.empty()) return false;
  // Must be built just as in CheckIdleTime and Authenticate, so that all three ask about the same
  // record.
  std::string name = CookieName(request.ClientAddress, request.UserName);
  if (name.empty()) return false;
  return records.PassedInMemory(name, request.UserName, request.Password,
                                IdleLimitSeconds(*ctx.Settings.Current()));
}

// Tries the stored login first and runs the site's page only when that does not settle it. On
// false, `stop` tells the cases apart: lowered for a plain refusal, raised when `reply` already
// holds an error page.
bool Authenticate(const TDispatchContext& ctx, TLoginRecords& records, THttpRequest& request,
                  THttpReply& reply, bool& stop) {
  stop = false;
  if (request.UserName.empty() || request.Password.empty()) return false;
  std::string name = CookieName(request.ClientAddress, request.UserName);
  if (name.empty()) return false;
  // A match here spares both the page run and a new slow hash.
  if (records.Verified(name, request.UserName, request.Password)) return true;

  // One settings object serves both the index file lookup and the page run, so the two agree even
  // if the settings change meanwhile.
  auto settings = ctx.Settings.Current();
  const std::string& folder = ctx.Folders.AuthFolder;
  std::string page = FindIndexFile(NormalizePath(folder + "/"), settings->MemoIndexFile);
  TParserResult result;
  // A folder without an index file runs nothing and answers an empty text.
  if (FileExists(page)) RunDocument(page, page.substr(folder.size()), request, ctx, *settings, result);
  // The whole text must match: "ok" followed by a line break is neither answer and ends as a
  // script error.
  if (result.Text == "ok") {
    // The password is hashed only after the page accepted it, and the record keeps the hash for
    // later requests.
    records.Passed(name, request.UserName, request.Password, HashPassword(request.Password));
    return true;
  }
  if (result.Text == "fail") return false;
  // An empty answer, as from a folder without an index file, also arrives here and shows the
  // heading with nothing after it.
  reply.ContentText = "<b>Error script</b>:" + result.Text;
  stop = true;
  return false;
}

}  // namespace tessera
