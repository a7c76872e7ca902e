// The protected store of secret settings: values encrypted with a per-user key, never in clear.
#pragma once

#include <map>
#include <string>

namespace tessera {

// The store beside a settings file: the file name + ".secrets".
std::string SecretStorePath(const std::string& settingsFile);
// The key file: $XDG_CONFIG_HOME/tessera/secret.key (default ~/.config/tessera/secret.key).
std::string DefaultSecretKeyPath();

// Reads the store; entries that fail to decrypt (wrong key, tampered) are left out. A missing
// store or key gives an empty map.
std::map<std::string, std::string> LoadSecrets(const std::string& storePath,
                                               const std::string& keyPath);

// Writes every entry encrypted with AES-256-GCM (a fresh nonce each; the name is bound in as
// associated data). Creates the key (mode 0600, its folder 0700) when there is none; the store
// is written with mode 0600. An empty map removes the store. False on failure.
bool SaveSecrets(const std::string& storePath, const std::string& keyPath,
                 const std::map<std::string, std::string>& secrets);

}  // namespace tessera
