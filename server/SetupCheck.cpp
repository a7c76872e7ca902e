// Checking a set-up: everything a start reads, tried without starting.
#include "server/SetupCheck.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>

#include "http/ClientOrigin.h"
#include "http/Tls.h"
#include "server/CommonData.h"
#include "server/Metrics.h"
#include "server/SecretStore.h"
#include "server/SiteCharset.h"

namespace tessera {

namespace {

// Tries out what a start depends on and gathers findings, errors and warnings, without stopping at
// the first. The raw settings text is checked first; then the settings are read as the server
// would read them, and the addresses, files, folders, TLS files and libraries they lead to are
// tried one after another. The small helpers answer single questions about an address, a folder's
// libraries or a writable path.
bool IsIpAddress(const std::string& text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

// The "*.so" files of a folder, sorted by name as the loader takes them.
std::vector<std::string> Libraries(const std::string& folder) {
  // A folder that cannot be opened gives an empty list and no finding.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      // The size test leaves out a file named just ".so"; "libx.so.1" does not count either, as
      // the name has to end in ".so".
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a file can be appended to, or created in its folder.
bool CanAppend(const std::string& path, std::string& why) {
  // Asks for permissions only; nothing is opened or created, so a check leaves no empty log file
  // behind.
  if (::access(path.c_str(), F_OK) == 0) {
    if (::access(path.c_str(), W_OK) == 0) return true;
    why = std::strerror(errno);
    return false;
  }
  // The folder of "/var/log/a.log" is "/var/log", that of "a.log" is ".", and "/a.log" leaves an
  // empty text, which the next line turns into "/".
  std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  if (!DirectoryExists(folder)) {
    why = "its folder " + folder + " does not exist";
    return false;
  }
  // Creating a file takes both write and search permission on its folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    why = "its folder " + folder + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// `explicitFile` decides how bad a missing settings file is: an error when true, otherwise a
// warning, as the defaults apply. `rootOverride`, when not empty, takes the place of the RootDir
// setting.
std::vector<TSettingsFinding> CheckSetup(const std::string& programFolder, const std::string& settingsFile,
                                         bool explicitFile, const std::string& rootOverride) {
  std::vector<TSettingsFinding> found;
  auto error = [&](std::string text) { found.push_back({true, std::move(text)}); };
  auto warning = [&](std::string text) { found.push_back({false, std::move(text)}); };

  TIniFile ini;
  if (!ini.Load(settingsFile)) {
    if (::access(settingsFile.c_str(), F_OK) == 0)
      error("the settings file " + settingsFile + " cannot be read: " + std::strerror(errno));
    else if (explicitFile)
      error("the settings file " + settingsFile + " does not exist");
    else
      warning("the settings file " + settingsFile + " does not exist: the built-in defaults are used");
  }
  // After a failed load the check goes on with what `ini` holds, so the remaining parts are still
  // tried.
  for (auto& f : CheckSettingsText(ini)) found.push_back(std::move(f));
  // Loaded here just to learn whether the store opens; ReadSettings loads it again for the values.
  TLoadedSecrets secrets = LoadSecrets(SecretStorePath(settingsFile), DefaultSecretKeyPath());
  if (secrets.Unreadable)
    warning("the secret store " + SecretStorePath(settingsFile) + " does not open with the key " +
            DefaultSecretKeyPath() + ": the secret settings are empty");
  TSettings s = ReadSettings(ini, SecretStorePath(settingsFile), DefaultSecretKeyPath());

  // Where it listens.
  // The port as the text says, with TLS on or off (443 is only what the window proposes).
  if (!IsPortText(s.edPort))
    error("edPort_Text=" + s.edPort + ": not a number: the start listens on port 80");
  else if (s.edPort.size() > 5 || PortNumber(s.edPort) > 65535)
    error("edPort_Text=" + s.edPort + ": not a port (1 to 65535)");
  if (!s.Listen_Address.empty() && !IsIpAddress(s.Listen_Address))
    error("Listen_Address=" + s.Listen_Address + ": not an IP address");
  if (!s.Metrics_Address.empty()) {
    std::string host;
    std::uint16_t metricsPort = 0;
    // An empty host is let through if ParseHostPort accepts it; a host name is refused, since the
    // host has to be a literal IP address.
    if (!ParseHostPort(s.Metrics_Address, host, metricsPort) || (!host.empty() && !IsIpAddress(host)))
      error("Metrics_Address=" + s.Metrics_Address + ": not an IP address and port such as 127.0.0.1:9179");
  }
  // The client list is looked at just when Site_Debug is on; Parse leaves the entry it rejects in
  // `bad` for the message.
  if (std::string bad; s.Site_Debug && !TTrustedProxies().Parse(s.Site_DebugClients, &bad))
    error("Site_DebugClients: \"" + bad + "\" is no address or address range");
  if (!s.AccessLog_File.empty()) {
    // A relative log path is taken from the program folder, unlike a relative root folder, which
    // is taken from the current directory further down.
    std::string path = s.AccessLog_File[0] == '/' ? s.AccessLog_File : JoinFolder(programFolder, s.AccessLog_File);
    std::string why;
    if (!CanAppend(path, why)) error("AccessLog_File=" + s.AccessLog_File + ": cannot be written (" + why + ")");
  }

  // The texts.
  if (!IsSiteCharsetName(s.Site_Charset))
    error("Site_Charset=" + s.Site_Charset + ": not a supported charset (utf-8 or windows-1251): the site is served as windows-1251");
  if (!s.Static_Charset.empty() && !IsCharsetToken(s.Static_Charset))
    error("Static_Charset=" + s.Static_Charset + ": not a charset name: files are sent without one");

  // The folders.
  TFolders folders;
  folders.ProgramFolder = programFolder;
  std::string rootSetting = rootOverride.empty() ? s.RootDir : rootOverride;
  if (!rootSetting.empty() && rootSetting[0] != '/') {
    std::array<char, 4096> cwd{};
    // If the current directory cannot be had, the root setting stays relative.
    if (::getcwd(cwd.data(), cwd.size())) rootSetting = JoinFolder(cwd.data(), rootSetting);
  }
  std::string root = EffectiveRoot(folders, rootSetting);
  std::string web = JoinFolder(root, "web");
  // The order matters: the later branches may take it that the root exists. A missing web folder
  // is an error only if the root does not allow creating it, otherwise a warning.
  if (!DirectoryExists(root))
    error("the root folder " + root + " does not exist: the start is refused");
  else if (!DirectoryExists(web) && ::access(root.c_str(), W_OK | X_OK) != 0)
    error("the web folder " + web + " is missing and the root folder cannot be written to create it");
  else if (!DirectoryExists(web))
    warning("the web folder " + web + " is missing: it is created at the start, empty");

  // TLS.
  if (s.cbSSL) {
    // The context is dropped at once; what counts is whether building it throws, for instance over
    // a wrong pass phrase.
    try {
      MakeTlsContext(TTlsFiles::InFolder(programFolder), s.SSL_KeyPassword);
    } catch (const std::exception& e) {
      error(std::string("TLS is on but its files cannot be used: ") + e.what());
    }
  }

  // The libraries, loaded as the start loads them.
  for (const char* sub : {"lib-db", "lib-tag"}) {
    std::string folder = JoinFolder(programFolder, sub);
    for (const std::string& name : Libraries(folder)) {
      std::string path = JoinFolder(folder, name);
      // RTLD_NOW resolves all functions at loading, so a missing symbol shows up here and not at
      // the first call. RTLD_LOCAL keeps one library's symbols from serving another.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        // Kept in a variable because dlerror() clears its message: a second call would return
        // null.
        const char* why = ::dlerror();
        error("the library " + path + " cannot be loaded: " + (why ? why : "unknown reason"));
        continue;
      }
      if (!::dlsym(handle, "getName")) error("the library " + path + " is no Tessera library (it has no getName)");
      ::dlclose(handle);
    }
  }
  std::string engine = JoinFolder(JoinFolder(programFolder, "lib-php"), "phpengine.so");
  // Tells whether PHP pages will need the outside program: either the embedded engine is switched
  // off or its file is missing. The program is checked in those cases alone.
  bool external = !s.cbInnerPHP;
  if (s.cbInnerPHP && !FileExists(engine)) {
    warning("the embedded PHP engine " + engine + " is missing: PHP pages go to " + s.Edit1PhpFullName);
    external = true;
  }
  if (external && ::access(s.Edit1PhpFullName.c_str(), X_OK) != 0)
    warning("Edit1PhpFullName_Text=" + s.Edit1PhpFullName + ": cannot be run (" + std::strerror(errno) +
            "), PHP pages will fail");
  return found;
}

}  // namespace tessera
