// The protected store of secret settings: values encrypted with a per-user key, never in clear.
#pragma once

#include <map>
#include <string>

namespace tessera {

// The store beside a settings file: the file name + ".secrets".
std::string SecretStorePath(const std::string& settingsFile);
// The key file: $XDG_CONFIG_HOME/tessera/secret.key (default ~/.config/tessera/secret.key).
std::string DefaultSecretKeyPath();

// What LoadSecrets found.
struct TLoadedSecrets {
  std::map<std::string, std::string> Values;
  // The store exists but cannot be read with this key (another account's or a new key, a
  // damaged or unreadable file): Values is then empty, and the store must be kept as it is.
  bool Unreadable = false;
};

// Reads the store. A missing store, or one without entries, gives no values.
TLoadedSecrets LoadSecrets(const std::string& storePath, const std::string& keyPath);

// Writes every entry encrypted with AES-256-GCM (a fresh nonce each; the name is bound in as
// associated data). Creates the key (mode 0600, its folder 0700) when there is none; the store
// is written with mode 0600. An empty map removes the store. A store that cannot be read with
// the key is neither replaced nor removed. False on failure, with `failure` (when given) saying
// what went wrong.
bool SaveSecrets(const std::string& storePath, const std::string& keyPath,
                 const std::map<std::string, std::string>& secrets,
                 std::string* failure = nullptr);

}  // namespace tessera
