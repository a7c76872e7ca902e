// The settings table and its reading from and writing to the settings file and secret store.
#include "server/Settings.h"


#include <algorithm>
#include <charconv>
#include <map>

#include "http/HttpServer.h"
#include "parser/ParserData.h"
#include "parser/ThreadMemo.h"
#include "server/SecretStore.h"

namespace tessera {

namespace {

// Ties each key of the settings file to a field of TSettings through one table of rows, which also
// gives the kind and, for numbers, the range. Reading, writing and checking all walk this table,
// so a new setting needs a field and a row. Reading starts from the defaults and lays the file and
// the secret store over them; writing saves the store first and the file last. Checking works on
// the raw text, because reading quietly replaces bad values. A holder then hands finished settings
// to request threads as shared snapshots, told apart by version number.
enum class TKind { Text, Bool, Int, Lines, Secret };

// Of the four member pointers just the one that Kind calls for is set; the others stay null, so
// code must look at Kind before it goes through a pointer. Text and Secret share the Text pointer.
// Min and Max count for Int alone.
struct TRow {
  const char* Key;
  TKind Kind;
  std::string TSettings::*Text = nullptr;
  bool TSettings::*Flag = nullptr;
  int TSettings::*Number = nullptr;
  std::vector<std::string> TSettings::*List = nullptr;
  int Min = 0, Max = 0;
};

// These helpers fill TRow by position, with nullptr for the pointers skipped, so reordering the
// fields of TRow means changing them too.
TRow Text(const char* k, std::string TSettings::*m) { return {k, TKind::Text, m}; }
TRow Secret(const char* k, std::string TSettings::*m) { return {k, TKind::Secret, m}; }
TRow Flag(const char* k, bool TSettings::*m) { return {k, TKind::Bool, nullptr, m}; }
// The bounds are inclusive and are applied when the file is read; WriteSettings writes the number
// as it stands.
TRow Number(const char* k, int TSettings::*m, int lo, int hi) {
  return {k, TKind::Int, nullptr, nullptr, m, nullptr, lo, hi};
}
TRow Lines(const char* k, std::vector<std::string> TSettings::*m) {
  return {k, TKind::Lines, nullptr, nullptr, nullptr, m};
}

// In the order the settings are applied at start-up.
const TRow Table[] = {
    Text("PageControl1_ActivePage", &TSettings::PageControl1_ActivePage),
    Text("PageControl2_ActivePage", &TSettings::PageControl2_ActivePage),
    Text("Edit1PhpFullName_Text", &TSettings::Edit1PhpFullName),
    Lines("MemoIndexFile_Lines", &TSettings::MemoIndexFile),
    Number("RxSpinEdit_MaxTimeIdle_Value", &TSettings::MaxTimeIdle, 2, 60),
    Flag("cbActiveOnStart_Checked", &TSettings::cbActiveOnStart),
    Text("edPort_Text", &TSettings::edPort),
    Flag("cbActive_Checked", &TSettings::cbActive),
    Flag("cbAuthentication_Checked", &TSettings::cbAuthentication),
    Flag("cbEnableLog_Checked", &TSettings::cbEnableLog),
    Flag("cbManageSessions_Checked", &TSettings::cbManageSessions),
    Flag("cbSSL_Checked", &TSettings::cbSSL),
    Secret("Edit_DefaultPassword_Text", &TSettings::Edit_DefaultPassword),
    Text("Edit_DefaultUser_Text", &TSettings::Edit_DefaultUser),
    Flag("cbInnerPHP_Checked", &TSettings::cbInnerPHP),
    Flag("CB_MinimizeToTray_Checked", &TSettings::CB_MinimizeToTray),
    Text("RootDir_Text", &TSettings::RootDir),
    Lines("lbDirCollection_Items", &TSettings::lbDirCollection),
    Text("RecordPage_Database", &TSettings::RecordPage_Database),
    Text("RecordPage_User", &TSettings::RecordPage_User),
    Secret("RecordPage_Password", &TSettings::RecordPage_Password),
    Secret("SSL_KeyPassword", &TSettings::SSL_KeyPassword),
    Text("Site_Charset", &TSettings::Site_Charset),
    Text("Static_Charset", &TSettings::Static_Charset),
    Flag("Site_Debug", &TSettings::Site_Debug),
    Text("Site_DebugClients", &TSettings::Site_DebugClients),
    Text("Listen_Address", &TSettings::Listen_Address),
    Flag("Http_KeepAlive", &TSettings::Http_KeepAlive),
    Flag("Http_Compression", &TSettings::Http_Compression),
    Lines("Http_CompressTypes", &TSettings::Http_CompressTypes),
    Number("Http_CompressMinBytes", &TSettings::Http_CompressMinBytes, 0, 1024 * 1024 * 1024),
    Flag("Http2", &TSettings::Http2),
    Flag("Http2_Cleartext", &TSettings::Http2_Cleartext),
    Text("Http_TrustedOrigins", &TSettings::Http_TrustedOrigins),
    Flag("Http_CrossSitePrograms", &TSettings::Http_CrossSitePrograms),
    Number("Http_HstsSeconds", &TSettings::Http_HstsSeconds, 0, 2147483647),
    Lines("Http_ExtraHeaders", &TSettings::Http_ExtraHeaders),
    Text("Trusted_Proxies", &TSettings::Trusted_Proxies),
    Text("Sessions_Store", &TSettings::Sessions_Store),
    Text("AccessLog_File", &TSettings::AccessLog_File),
    Flag("EventLog_Requests", &TSettings::EventLog_Requests),
    Text("Metrics_Address", &TSettings::Metrics_Address),
    Number("Limit_Threads", &TSettings::Limit_Threads, 0, 1024),
    Number("Limit_Queue", &TSettings::Limit_Queue, 0, 100000),
    Number("Limit_Connections", &TSettings::Limit_Connections, 1, 1000000),
    Number("Limit_IoThreads", &TSettings::Limit_IoThreads, 0, 64),
    Number("Limit_HeaderBytes", &TSettings::Limit_HeaderBytes, 1024, 1024 * 1024),
    Number("Limit_BodyBytes", &TSettings::Limit_BodyBytes, 0, 1024 * 1024 * 1024),
    Number("Limit_ClientSeconds", &TSettings::Limit_ClientSeconds, 1, 3600),
    Number("Limit_KeepAliveSeconds", &TSettings::Limit_KeepAliveSeconds, 1, 3600),
    Number("Limit_KeepAliveRequests", &TSettings::Limit_KeepAliveRequests, 1, 1000000),
    Number("Limit_GatewaySeconds", &TSettings::Limit_GatewaySeconds, 1, 86400),
    Number("Limit_PhpWorkers", &TSettings::Limit_PhpWorkers, 1, 64),
    Number("Limit_OutputBytes", &TSettings::Limit_OutputBytes, 1024, 1024 * 1024 * 1024),
    Number("Limit_SessionSeconds", &TSettings::Limit_SessionSeconds, 1, 86400),
    Number("Limit_Params", &TSettings::Limit_Params, 1, 100000000),
    Number("Limit_Http2Streams", &TSettings::Limit_Http2Streams, 1, 10000),
    Number("Limit_Http2HeaderTableBytes", &TSettings::Limit_Http2HeaderTableBytes, 0, 1024 * 1024),
    Number("Limit_Http2HeaderFrames", &TSettings::Limit_Http2HeaderFrames, 0, 1000),
    Number("Limit_Http2ResetBudget", &TSettings::Limit_Http2ResetBudget, 1, 1000000),
    Number("Limit_Http2ControlBudget", &TSettings::Limit_Http2ControlBudget, 1, 1000000),
};

// Keys that earlier versions wrote and that name fixed things: read by nobody.
const char* const FixedNames[][2] = {
    {"RootAuth_Text", "auth"}, {"RootSess_Text", "sessions"}, {"RootWeb_Text", "web"}};

// A list lives in a section of its own: the key MemoIndexFile_Lines gives
// "Main.MemoIndexFile_Lines".
std::string ListSection(const char* key) { return std::string(SettingsSection) + "." + key; }

// Whether the row's value differs between two sets of settings.
bool Differs(const TRow& row, const TSettings& a, const TSettings& b) {
  switch (row.Kind) {
    case TKind::Text:
    case TKind::Secret:
      return a.*row.Text != b.*row.Text;
    case TKind::Bool:
      return a.*row.Flag != b.*row.Flag;
    case TKind::Int:
      return a.*row.Number != b.*row.Number;
    case TKind::Lines:
      return a.*row.List != b.*row.List;
  }
  // Reached by no kind listed above; answering true would have such a row written rather than
  // lost.
  return true;
}

// The whole text must be a number that fits a long: "12x", "+5", " 5" and the empty text are
// refused. Use `out` only after true, since "12x" has already put 12 there when the check of the
// end pointer fails.
bool ParseInt(std::string_view text, long& out) {
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, out);
  return r.ec == std::errc() && r.ptr == end && !text.empty();
}

// A list's "ItemN" keys with N below `count`, in the order of N. Only keys that are there are
// read, so a Count far beyond them (a damaged or hostile file) costs nothing.
std::vector<std::string> ReadItems(const TIniFile& ini, const std::string& section, long count) {
  // With Count=3 and the keys Item0, Item2 and Item7, Item7 is dropped and the result has two
  // lines: gaps close up, and the numbers serve just for the order.
  std::vector<std::pair<long, std::string>> items;
  for (auto& [key, value] : ini.Keys(section)) {
    if (key.size() <= 4 || !SameTextCp1251(std::string_view(key).substr(0, 4), "Item")) continue;
    std::string_view digits = std::string_view(key).substr(4);
    long n = 0;
    // Exactly the spelling WriteSettings gives: no sign, no leading zeros.
    if (ParseInt(digits, n) && n >= 0 && n < count && digits == std::to_string(n))
      items.emplace_back(n, std::move(value));
  }
  // Sorted by number, not by text, so Item10 comes after Item2 whatever the order in the file.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (auto& item : items) lines.push_back(std::move(item.second));
  return lines;
}

}  // namespace

// Drops everything else and closes up the rest: "80a8" becomes "808", and a text without digits
// becomes empty.
std::string DigitsOnly(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Tests the characters alone, not the range: "70000" passes here, and the caller has to compare it
// with 65535.
bool IsPortText(const std::string& text) { return !text.empty() && DigitsOnly(text) == text; }

// A digit text too long for a long also ends as 80, because ParseInt refuses it. A caller that
// checks the range must therefore look at the length of the text as well.
long PortNumber(const std::string& text) {
  long n = 0;
  return ParseInt(text, n) ? n : 80;
}

int RequestThreadsFor(int limitThreads, int cores) {
  if (limitThreads > 0) return limitThreads;
  // With 1 core 2 threads are raised to the least, 4; 6 cores give 12; 24 cores would give 48 and
  // are cut to 32. A core count of zero or less is taken as one.
  return std::clamp(RequestThreadsPerCore * std::max(1, cores), RequestThreadsLeast, RequestThreadsMost);
}

int RequestThreads(const TSettings& s) { return RequestThreadsFor(s.Limit_Threads, UsableCores()); }

TSettings ReadSettings(const TIniFile& ini, const std::string& secretStore,
                       const std::string& keyPath) {
  TSettings s;
  // The secrets are loaded once, before the loop. When the store is unreadable, the flag travels
  // with the settings so that a later WriteSettings knows to leave the store alone.
  TLoadedSecrets secrets = LoadSecrets(secretStore, keyPath);
  s.SecretStoreUnreadable = secrets.Unreadable;
  for (const TRow& row : Table) {
    if (row.Kind == TKind::Lines) {
      std::string section = ListSection(row.Key);
      long count = 0;
      auto countText = ini.Read(section, "Count");
      // A missing, malformed or non-positive Count keeps the default list. With a positive Count
      // the default is replaced outright, even when no ItemN key is found and the list ends up
      // empty.
      if (!countText || !ParseInt(*countText, count) || count <= 0) continue;
      s.*row.List = ReadItems(ini, section, count);
      continue;
    }
    if (row.Kind == TKind::Secret) {
      // The plain key in the file is looked at just when the store has no entry for this setting.
      auto it = secrets.Values.find(row.Key);
      if (it != secrets.Values.end()) s.*row.Text = it->second;
      else if (auto plain = ini.Read(SettingsSection, row.Key)) s.*row.Text = *plain;
      continue;
    }
    auto value = ini.Read(SettingsSection, row.Key);
    if (!value) continue;
    switch (row.Kind) {
      case TKind::Text:
        s.*row.Text = *value;
        break;
      case TKind::Bool:
        // Other text, such as "1" or "yes", matches neither and leaves the default in place.
        if (SameTextCp1251(*value, "True")) s.*row.Flag = true;
        else if (SameTextCp1251(*value, "False")) s.*row.Flag = false;
        break;
      case TKind::Int: {
        long n = 0;
        // The number is clamped as a long and narrowed afterwards, so a huge value cannot wrap
        // around in an int. For MaxTimeIdle, 90 becomes 60 and 1 becomes 2, while "90x" keeps the
        // default 10.
        if (ParseInt(*value, n))
          s.*row.Number = static_cast<int>(std::clamp<long>(n, row.Min, row.Max));
        break;
      }
      // Lists and secrets have already been dealt with above and do not get here.
      default:
        break;
    }
  }
  return s;
}

// Works in three steps that must keep their order: the fields go into `ini` in memory and the
// secrets into a map, then the map goes to the store, then `ini` is saved. A failure of the store
// does not stop the saving of the file; both problems end up in one text.
bool WriteSettings(const TSettings& s, TIniFile& ini, const std::string& settingsFile,
                   const std::string& secretStore, const std::string& keyPath,
                   std::string* failure, const TSettings* base) {
  std::map<std::string, std::string> secrets;
  bool plainSecrets = false;  // the file still holds a secret in clear
  for (const TRow& row : Table) {
    // Secrets go to the store, which is the program's own: always whole.
    if (base && row.Kind != TKind::Secret && !Differs(row, s, *base)) continue;
    switch (row.Kind) {
      case TKind::Text:
        ini.Write(SettingsSection, row.Key, s.*row.Text);
        break;
      case TKind::Bool:
        ini.Write(SettingsSection, row.Key, s.*row.Flag ? "True" : "False");
        break;
      case TKind::Int:
        ini.Write(SettingsSection, row.Key, std::to_string(s.*row.Number));
        break;
      case TKind::Secret:
        // An empty secret is left out of the map. As the store is handed the whole map, clearing a
        // password means that its entry is missing from what is saved.
        if (!(s.*row.Text).empty()) secrets[row.Key] = s.*row.Text;
        // Remembers plain secrets even when the new value is empty, since with an unreadable store
        // they cannot be removed and the caller has to be told.
        plainSecrets = plainSecrets || ini.Read(SettingsSection, row.Key).has_value();
        break;
      case TKind::Lines: {
        std::string section = ListSection(row.Key);
        const auto& lines = s.*row.List;
        // An empty list is stored as no section at all, not as Count=0.
        if (lines.empty()) {
          ini.EraseSection(section);
          break;
        }
        // Written in place: the lines that stay keep their places (and the comments theirs),
        // and whatever else the section held goes, as emptying it first would have it.
        ini.Write(section, "Count", std::to_string(lines.size()));
        // Collects the keys that belong to the new list. When it shrinks from three lines to two,
        // Count, Item0 and Item1 are kept and the loop below deletes Item2.
        std::vector<std::string> keep{"Count"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
          keep.push_back("Item" + std::to_string(i));
          ini.Write(section, keep.back(), lines[i]);
        }
        for (const auto& entry : ini.Keys(section)) {
          const std::string& key = entry.first;
          if (std::none_of(keep.begin(), keep.end(), [&](const std::string& k) { return SameTextCp1251(k, key); }))
            ini.DeleteKey(section, key);
        }
        break;
      }
    }
  }
  // The store first: a plain secret leaves the file only once the store holds it.
  std::string problem;
  // Stays false when the store is unreadable, which is what keeps the plain secrets in the file
  // further down.
  bool stored = false;
  // An unreadable store is a failure just when there is something to lose: with no secret set and
  // none in the file, nothing is reported and the rest is saved as usual.
  if (s.SecretStoreUnreadable) {
    if (!secrets.empty() || plainSecrets)
      problem = "Secret settings not saved: the store " + secretStore +
                " could not be read with the key " + keyPath + " and is kept as it is.";
  } else {
    std::string why;
    // Called even with an empty map, so that secrets which were all cleared are passed on as well.
    stored = SaveSecrets(secretStore, keyPath, secrets, &why);
    if (!stored) problem = "Secret settings not saved: " + why + ".";
  }
  // Removes the plain key of every secret row, including those whose secret is now empty.
  // Otherwise the next ReadSettings, finding no entry in the store, would bring the old plain
  // value back.
  if (stored)
    for (const TRow& row : Table)
      if (row.Kind == TKind::Secret) ini.DeleteKey(SettingsSection, row.Key);
  std::string why;
  // SaveOver gives a reason in `why`; Save has none to give, so the message then ends after "could
  // not be written".
  if (base ? !ini.SaveOver(settingsFile, &why) : !ini.Save(settingsFile))
    problem += std::string(problem.empty() ? "" : " ") + "The settings file " + settingsFile +
               " could not be written" + (why.empty() ? "" : ": " + why) + ".";
  // Set on success too, to an empty text, so a caller can reuse the same string.
  if (failure) *failure = problem;
  return problem.empty();
}

// Looks at the text before any default or clamping hides it, and must judge values by the same
// rules as ReadSettings, or its messages will not match what the server does. List sections come
// first, then the keys of "Main".
std::vector<TSettingsFinding> CheckSettingsText(const TIniFile& ini) {
  std::vector<TSettingsFinding> found;
  auto error = [&](std::string text) { found.push_back({true, std::move(text)}); };
  auto warning = [&](std::string text) { found.push_back({false, std::move(text)}); };
  auto rowOf = [](std::string_view key) -> const TRow* {
    for (const TRow& row : Table)
      if (SameTextCp1251(row.Key, key)) return &row;
    return nullptr;
  };
  for (const std::string& section : ini.Sections()) {
    if (SameTextCp1251(section, SettingsSection)) continue;
    // Finds the list row whose own section this is; without one, nothing in the section is read,
    // so a single warning covers all its keys.
    const TRow* list = nullptr;
    for (const TRow& row : Table)
      if (row.Kind == TKind::Lines && SameTextCp1251(section, ListSection(row.Key))) list = &row;
    if (!list) {
      warning("[" + section + "]: unknown section, not read");
      continue;
    }
    for (auto& [key, value] : ini.Keys(section)) {
      long n = 0;
      if (SameTextCp1251(key, "Count")) {
        // These tests mirror ReadItems: a number must be spelled as std::to_string spells it, so
        // "Item07" is reported as unknown.
        if (!ParseInt(value, n) || n < 0) error("[" + section + "] Count=" + value + ": not a count");
      } else if (key.size() <= 4 || !SameTextCp1251(std::string_view(key).substr(0, 4), "Item") ||
                 !ParseInt(std::string_view(key).substr(4), n) || std::to_string(n) != key.substr(4)) {
        warning("[" + section + "] " + key + ": unknown key, not read");
      }
    }
  }
  for (auto& [key, value] : ini.Keys(SettingsSection)) {
    std::string where = "[" + std::string(SettingsSection) + "] " + key + "=" + value;
    bool fixed = false;
    // These keys have no row in Table and would be called unknown below. One that holds the fixed
    // name passes silently; RootWeb_Text=www gets a warning that it has no effect.
    for (const auto& name : FixedNames)
      if (SameTextCp1251(key, name[0])) {
        fixed = true;
        if (value != name[1])
          warning(where + ": has no effect, the folder is always \"" + std::string(name[1]) + "\"");
      }
    if (fixed) continue;
    const TRow* row = rowOf(key);
    if (!row) {
      warning(where + ": unknown key, not read");
      continue;
    }
    switch (row->Kind) {
      case TKind::Bool:
        if (!SameTextCp1251(value, "True") && !SameTextCp1251(value, "False"))
          error(where + ": neither True nor False, the default is used");
        break;
      case TKind::Int: {
        long n = 0;
        // The default is taken from a fresh TSettings, so the message follows the field's
        // initializer. A value out of range shows the same clamp as ReadSettings: MaxTimeIdle at
        // 90 is reported as "outside 2 to 60, 60 is used".
        if (!ParseInt(value, n))
          error(where + ": not a whole number, the default " + std::to_string(TSettings().*row->Number) + " is used");
        else if (n < row->Min || n > row->Max)
          warning(where + ": outside " + std::to_string(row->Min) + " to " + std::to_string(row->Max) +
                  ", " + std::to_string(std::clamp<long>(n, row->Min, row->Max)) + " is used");
        break;
      }
      case TKind::Secret:
        // Cut before the "=", so that the secret itself does not appear in the finding.
        if (!value.empty()) warning(where.substr(0, where.find('=')) + ": a secret in plain text in the settings file");
        break;
      case TKind::Lines:
        warning(where + ": a list is read from its own section [" + ListSection(row->Key) + "]");
        break;
      case TKind::Text:
        break;
    }
  }
  return found;
}

namespace {
// One counter for all holders, because the memo in Current() is shared by all holders on a thread
// and goes by the version alone. If two holders each counted from 1, one could be given the
// other's snapshot.
std::atomic<std::uint64_t> settingsVersions{0};
}

// Holds the built-in defaults until the first Update, so Current() has a snapshot from the start.
TSettingsHolder::TSettingsHolder()
    : current_(std::make_shared<const TSettings>()), version_(++settingsVersions) {}

std::shared_ptr<const TSettings> TSettingsHolder::Current() const {
  // Each thread keeps the snapshot it saw last and takes the lock only after an update. A
  // snapshot newer than the version read is kept under that version, and taken once more at
  // the next call, which is harmless.
  thread_local TThreadMemo<std::uint64_t, std::shared_ptr<const TSettings>> memo;
  return memo.Get(version_.load(std::memory_order_acquire), [this] {
    std::lock_guard<std::mutex> guard(lock_);
    return current_;
  });
}

// The copy is built before the lock is taken, which leaves little more than a pointer swap under
// it. Readers that hold the old snapshot keep it alive through their shared_ptr.
void TSettingsHolder::Update(TSettings s) {
  auto next = std::make_shared<const TSettings>(std::move(s));
  std::lock_guard<std::mutex> guard(lock_);
  current_ = std::move(next);
  // Pointer and version change under one lock, so a reader that sees the new version and then
  // takes the lock gets this snapshot or a later one, not the one before.
  version_.store(++settingsVersions, std::memory_order_release);
}

}  // namespace tessera
