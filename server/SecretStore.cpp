// The encrypted store of secret settings over OpenSSL's AES-256-GCM.
#include "server/SecretStore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "server/IniFile.h"

namespace tessera {

namespace {

// Keeps named secret values in an INI file, each one sealed separately with AES-256-GCM under a
// 32-byte key that lives in a file of its own. Saving first runs LoadSecrets as a check, then gets
// or makes the key, seals each value and writes the store once at the end. Loading takes the
// reverse path and gives up all values as soon as one entry fails to open. A sealed value is the
// Base64 text of nonce, tag and ciphertext in that order, a layout that Seal and Open must share.
constexpr int KeyBytes = 32, NonceBytes = 12, TagBytes = 16;
constexpr const char* Section = "Secrets";

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A file that cannot be opened gives the same empty string as an empty one; ReadKey turns both
// away by their length.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

std::string Base64(const std::string& raw) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL that
  // needs the extra byte. A 5-byte secret is 12 + 16 + 5 = 33 raw bytes: 44 characters in a buffer
  // of 45, and the resize to n drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each "=" has to be taken off its
  // result. "QQ==" decodes to n = 3 with pad = 2, which leaves the single byte "A".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::optional<std::string> ReadKey(const std::string& keyPath) {
  std::string key = ReadAll(keyPath);
  // The key is raw bytes of exactly this length: even a newline added at the end of the file makes
  // it no key.
  if (key.size() != KeyBytes) return std::nullopt;
  return key;
}

// Returns the key already there, or makes one. SaveSecrets calls it only after LoadSecrets has
// found no entry that this key file fails to open, so a new key strands nothing in that store.
std::optional<std::string> CreateKey(const std::string& keyPath) {
  if (auto key = ReadKey(keyPath)) return key;
  std::string folder = keyPath.substr(0, keyPath.rfind('/'));
  // Create the parent chain (~/.config may itself be missing on a fresh account).
  for (std::size_t p = 1; p <= folder.size(); ++p)
    if (p == folder.size() || folder[p] == '/') ::mkdir(folder.substr(0, p).c_str(), 0700);
  std::string key(KeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KeyBytes) != 1) return std::nullopt;
  // A key that could not be stored is not handed out, because values sealed with it could not be
  // opened in a later run.
  if (!WriteFileAtomically(keyPath, key, 0600)) return std::nullopt;
  return key;
}

std::optional<std::string> Seal(const std::string& key, const std::string& name,
                                const std::string& plain) {
  unsigned char nonce[NonceBytes], tag[TagBytes];
  // GCM must not use a nonce twice under the same key, so each value draws a new one, even when
  // the same secret is saved again.
  if (RAND_bytes(nonce, NonceBytes) != 1) return std::nullopt;
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string cipher(plain.size() + 16, '\0');
  int len = 0, total = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The update without an output buffer feeds the name in as associated data. It is not encrypted,
  // but the tag covers it, so a sealed text moved under another name does not open. The second
  // update overwrites len, which then counts ciphertext only.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  total = len;
  // The tag exists only once the final step has run, so it is fetched after it and before the
  // context goes.
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + total,
                          &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagBytes, tag) != 1)
    return std::nullopt;
  cipher.resize(static_cast<std::size_t>(total + len));
  return Base64(std::string(reinterpret_cast<char*>(nonce), NonceBytes) +
                std::string(reinterpret_cast<char*>(tag), TagBytes) + cipher);
}

std::optional<std::string> Open(const std::string& key, const std::string& name,
                                const std::string& sealed) {
  auto raw = Unbase64(sealed);
  // Exactly 28 bytes is valid and stands for an empty secret; anything shorter cannot hold both
  // nonce and tag.
  if (!raw || raw->size() < NonceBytes + TagBytes) return std::nullopt;
  auto* bytes = reinterpret_cast<unsigned char*>(raw->data());
  std::string plain(raw->size() - NonceBytes - TagBytes + 16, '\0');
  TCipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes + NonceBytes + TagBytes,
                        static_cast<int>(raw->size() - NonceBytes - TagBytes)) != 1)
    return std::nullopt;
  int total = len;
  // The expected tag must be set before the final step, which does the comparing. Until that step
  // succeeds the bytes in plain are unverified, so every failure returns nothing instead of them.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagBytes, bytes + NonceBytes) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &len) != 1)
    return std::nullopt;
  plain.resize(static_cast<std::size_t>(total + len));
  return plain;
}

}  // namespace

std::string SecretStorePath(const std::string& settingsFile) { return settingsFile + ".secrets"; }

std::string DefaultSecretKeyPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of the home folder, so the key's
  // place does not shift with the working directory.
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.config";
  }
  return base + "/tessera/secret.key";
}

TLoadedSecrets LoadSecrets(const std::string& storePath, const std::string& keyPath) {
  TLoadedSecrets out;
  struct stat st {};
  if (::stat(storePath.c_str(), &st) != 0) {
    // Only a store that is surely not there may be taken for an empty one.
    out.Unreadable = errno != ENOENT && errno != ENOTDIR;
    return out;
  }
  TIniFile store;
  if (!store.Load(storePath)) {
    out.Unreadable = true;
    return out;
  }
  auto entries = store.Keys(Section);
  // Without entries no key is needed, so a missing key file counts as unreadable only when there
  // is something to open.
  if (entries.empty()) return out;
  auto key = ReadKey(keyPath);
  // One entry that does not open means another key or a damaged file: then none is trusted.
  for (const auto& [name, sealed] : entries) {
    auto plain = key ? Open(*key, name, sealed) : std::nullopt;
    // Returning a fresh result drops the values opened so far, which keeps Values empty whenever
    // Unreadable is set.
    if (!plain) return {{}, true};
    out.Values[name] = *plain;
  }
  return out;
}

bool SaveSecrets(const std::string& storePath, const std::string& keyPath,
                 const std::map<std::string, std::string>& secrets, std::string* failure) {
  auto fail = [&](std::string why) {
    if (failure) *failure = std::move(why);
    return false;
  };
  // Replacing or removing a store this key cannot open would destroy secrets that the right
  // key (another account's, a restored config folder) still opens.
  if (LoadSecrets(storePath, keyPath).Unreadable)
    return fail("the store " + storePath + " cannot be read with the key " + keyPath);
  // Only the store goes; the key file stays and serves the next save.
  if (secrets.empty()) {
    ::unlink(storePath.c_str());
    return true;
  }
  auto key = CreateKey(keyPath);
  if (!key) return fail("the key " + keyPath + " cannot be created");
  // The file is built anew from the map, so a name that is absent from it disappears from the
  // store. Everything is sealed before Save, so a failed encryption leaves the old file untouched.
  TIniFile store;
  for (const auto& [name, value] : secrets) {
    auto sealed = Seal(*key, name, value);
    if (!sealed) return fail("a secret cannot be encrypted");
    store.Write(Section, name, *sealed);
  }
  if (!store.Save(storePath, 0600)) return fail("the store " + storePath + " cannot be written");
  return true;
}

}  // namespace tessera
