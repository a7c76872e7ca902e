// Reading dbgate.ini, kept until the file changes: the file is looked at again at most twice a
// second, so a page's call costs no system call for it, and an edit is seen within a second.
#include "dbgate/GateIni.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include "parser/ParserData.h"

namespace tessera::dbgate {
namespace {

// How long the shared reading is trusted before the file's modification time is looked at
// again, and how long a thread trusts the reading it last had before it asks for the shared one:
// an edit is seen within a second, and a call takes the shared reading's lock at most twice a
// second on each thread.
constexpr auto kRecheck = std::chrono::milliseconds(500);
constexpr auto kThreadRecheck = std::chrono::milliseconds(500);

// The most request threads the server runs (Limit_Threads' highest value).
constexpr std::size_t kSqliteSessions = 1024;

}  // namespace

std::string TGateSettings::Alias(const std::string& name) const {
  const std::string upper = UpperCp1251(name);
  for (const auto& [key, target] : Aliases)
    if (key == upper) return target;
  return {};
}

std::size_t TGateSettings::SessionsKept(TBackend backend) const {
  if (PoolSizeSet || backend != TBackend::Sqlite) return PoolSize;
  return kSqliteSessions;
}

TGateSettings ParseGateSettings(const std::string& text) {
  TGateSettings settings;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      section = UpperCp1251(t);
      continue;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = UpperCp1251(Trim(t.substr(0, eq)));
    const std::string value = Trim(t.substr(eq + 1));
    if (section == "[DATABASES]") {
      settings.Aliases.emplace_back(key, value);
    } else if (section == "[SESSIONS]" && key == "POOL_SIZE") {
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) settings.PoolSize = n, settings.PoolSizeSet = true;
    }
  }
  return settings;
}

namespace {

// The reading every thread shares, under its lock.
std::shared_ptr<const TGateSettings> SharedReading(const std::string& iniFile,
                                                   std::chrono::steady_clock::time_point now) {
  struct TCache {
    std::string File;
    std::chrono::steady_clock::time_point CheckedAt;
    bool Exists = false;
    struct timespec MTime {};
    off_t Size = 0;
    std::shared_ptr<const TGateSettings> Settings;
  };
  static std::mutex lock;
  static TCache cache;

  std::lock_guard guard(lock);
  if (cache.Settings && cache.File == iniFile && now - cache.CheckedAt < kRecheck) return cache.Settings;
  struct stat st {};
  const bool exists = ::stat(iniFile.c_str(), &st) == 0;
  if (cache.Settings && cache.File == iniFile && cache.Exists == exists &&
      (!exists || (cache.MTime.tv_sec == st.st_mtim.tv_sec && cache.MTime.tv_nsec == st.st_mtim.tv_nsec &&
                   cache.Size == st.st_size))) {
    cache.CheckedAt = now;
    return cache.Settings;
  }
  std::string text;
  if (exists) {
    std::ifstream in(iniFile, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  cache = {iniFile, now, exists, exists ? st.st_mtim : timespec{}, exists ? st.st_size : 0,
           std::make_shared<const TGateSettings>(ParseGateSettings(text))};
  return cache.Settings;
}

}  // namespace

const std::shared_ptr<const TGateSettings>& ReadGateSettings(const std::string& iniFile) {
  struct TThreadCopy {
    std::string File;
    std::chrono::steady_clock::time_point CheckedAt;
    std::shared_ptr<const TGateSettings> Settings;
  };
  thread_local TThreadCopy copy;
  const auto now = std::chrono::steady_clock::now();
  if (copy.Settings && copy.File == iniFile && now - copy.CheckedAt < kThreadRecheck) return copy.Settings;
  copy = {iniFile, now, SharedReading(iniFile, now)};
  return copy.Settings;
}

}  // namespace tessera::dbgate
