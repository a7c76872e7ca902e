// Tests of the settings file format, the secret store and the settings snapshots.
#include "server/Settings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "server/SecretStore.h"

namespace tessera {
namespace {

// Checks how settings travel between memory, the ini file and the separate secret store. The
// fixture gives each test a folder of its own, with paths for the ini file and the key; the path
// of the store follows from that of the ini file. Load parses the file anew at every call, so it
// shows what is on disk. WriteSettings changes an already parsed ini, which is how lines it does
// not know survive. Further tests cover the number of request threads, the ini text itself, the
// findings about bad settings, and the holder that shares settings between threads.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ini_ = dir_ + "/tessera.ini";
    // The folders cfg and tessera do not exist yet, so saving a secret has to make them along with
    // the key.
    key_ = dir_ + "/cfg/tessera/secret.key";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TSettings Load() {
    TIniFile ini;
    ini.Load(ini_);
    return ReadSettings(ini, SecretStorePath(ini_), key_);
  }
  std::string dir_, ini_, key_;
};

TEST_F(SettingsFile, WritesTheMainSectionAndListSections) {
  TSettings s;
  s.edPort = "9000";
  s.cbAuthentication = true;
  s.MemoIndexFile = {"a.html", "b.thtml"};
  s.Edit_DefaultUser = "guest";
  TIniFile ini;
  // No base is given to compare with, so values that were not changed above are written too, such
  // as cbActive_Checked=False.
  ASSERT_TRUE(WriteSettings(s, ini, ini_, SecretStorePath(ini_), key_));
  std::string text = Read(ini_);
  // The line breaks belong to the searched text, so this also checks the order of the keys and
  // that nothing follows a value on its line.
  EXPECT_NE(text.find("[Main]\nPageControl1_ActivePage=TabSheet2\n"), std::string::npos);
  EXPECT_NE(text.find("\nedPort_Text=9000\ncbActive_Checked=False\ncbAuthentication_Checked=True\n"),
            std::string::npos);
  EXPECT_NE(text.find("[Main.MemoIndexFile_Lines]\nCount=2\nItem0=a.html\nItem1=b.thtml\n"),
            std::string::npos);
  // An empty list gets no section at all.
  EXPECT_EQ(text.find("lbDirCollection_Items"), std::string::npos);
  TSettings back = Load();
  EXPECT_EQ(back.edPort, "9000");
  EXPECT_TRUE(back.cbAuthentication);
  EXPECT_EQ(back.MemoIndexFile, s.MemoIndexFile);
  EXPECT_EQ(back.Edit_DefaultUser, "guest");
}

TEST_F(SettingsFile, ReadsValuesTrimmedAndKeepsDefaultsForWhatIsMissingOrBad) {
  std::ofstream(ini_) << "[Main]\n  edPort_Text =  8080 \t\ncbEnableLog_Checked=false\n"
                         "cbSSL_Checked=maybe\nRxSpinEdit_MaxTimeIdle_Value=500\n"
                         "Limit_Threads=x\nLimit_OutputBytes=100\n[Main.MemoIndexFile_Lines]\nCount=0\n"
                         "[Main.lbDirCollection_Items]\nCount=2\nItem0= /srv/a \nItem1=/srv/b\n";
  // A value that cannot be read gives the default, while a number out of range moves to the
  // nearest bound: "maybe" and "x" count as missing, but 500 becomes 60 and 100 becomes 1024.
  TSettings s = Load();
  EXPECT_EQ(s.edPort, "8080");
  EXPECT_FALSE(s.cbEnableLog);
  EXPECT_FALSE(s.cbSSL);
  EXPECT_EQ(s.MaxTimeIdle, 60);  // brought into 2..60
  EXPECT_EQ(s.Limit_Threads, TSettings().Limit_Threads);
  EXPECT_EQ(s.Limit_OutputBytes, 1024);  // brought into 1 KiB..1 GiB
  EXPECT_EQ(s.MemoIndexFile, TSettings().MemoIndexFile);  // Count 0: the built-in list
  EXPECT_EQ(s.lbDirCollection, (std::vector<std::string>{"/srv/a", "/srv/b"}));
}

TEST_F(SettingsFile, KeepsSecretsOutOfTheFileButReadsAnOldPlainPassword) {
  // A password in plain text is still read from the ini file. The next write moves it to the store
  // and takes it out of the file.
  std::ofstream(ini_) << "[Main]\nEdit_DefaultPassword_Text=old-plain\nOther_Key=kept\n";
  TSettings s = Load();
  EXPECT_EQ(s.Edit_DefaultPassword, "old-plain");
  s.RecordPage_Password = "db-secret";
  s.SSL_KeyPassword = "key-phrase";
  TIniFile ini;
  // WriteSettings works on the parsed lines, so the file has to be loaded first; an empty ini
  // would lose Other_Key.
  ini.Load(ini_);
  ASSERT_TRUE(WriteSettings(s, ini, ini_, SecretStorePath(ini_), key_));
  std::string text = Read(ini_), store = Read(SecretStorePath(ini_));
  // The store is searched as well as the ini file, because moving a secret there as readable text
  // would not be enough.
  for (const char* secret : {"old-plain", "db-secret", "key-phrase"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(store.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("Other_Key=kept"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(SecretStorePath(ini_).c_str(), &st), 0);
  // Mode 0600 lets only the owner read and write. The key needs it as much as the store, since the
  // key opens the store.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TSettings back = Load();
  EXPECT_EQ(back.Edit_DefaultPassword, "old-plain");
  EXPECT_EQ(back.RecordPage_Password, "db-secret");
  EXPECT_EQ(back.SSL_KeyPassword, "key-phrase");
  // Another key cannot open the store: the secrets read as unset.
  std::ofstream(key_, std::ios::trunc) << std::string(32, 'k');
  EXPECT_EQ(Load().RecordPage_Password, "");
}

// An item is read when its key is Item followed by a plain number below Count. In the fourth row
// Count=4 admits Item0, Item2 and Item3: the gap at 1 closes up and the empty Item2 stays, while
// Item01, Item+1 and Items are passed over. Count=3 without items gives an empty list, unlike
// Count=0, which gives the built-in one.
TEST_F(SettingsFile, ReadsOnlyTheListItemsThatAreThere) {
  struct Case {
    const char* section;
    std::vector<std::string> lines;
  } cases[] = {
      {"Count=2\nItem0=a\nItem1=b\n", {"a", "b"}},
      {"Count=2000000000\nItem0=a\nItem1=b\n", {"a", "b"}},  // no room made for the Count
      {"Count=2\nItem0=a\nItem1=b\nItem2=c\n", {"a", "b"}},
      {"Count=4\nItem3=d\nitem0=a\nItem2=\nItem01=x\nItem+1=x\nItems=x\n", {"a", "", "d"}},
      {"Count=3\n", {}},
  };
  for (const auto& c : cases) {
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before Load reads it. Opening it also empties the file of the row before.
    std::ofstream(ini_) << "[Main.MemoIndexFile_Lines]\n" << c.section;
    EXPECT_EQ(Load().MemoIndexFile, c.lines) << c.section;
  }
}

// A secret is never lost on the way to the store: when the key cannot be made, the file keeps
// the plain value it had (and gets no new one); when the store does not open with the key, it
// is left as it is until the right key is back.
TEST_F(SettingsFile, KeepsSecretsItCannotMoveOrRead) {
  std::ofstream(ini_) << "[Main]\nEdit_DefaultPassword_Text=old-plain\n";
  TSettings s = Load();
  s.RecordPage_Password = "new-one";
  std::string blocked = dir_ + "/file/tessera/secret.key";  // its "config folder" is a file
  std::ofstream(dir_ + "/file") << "x";
  TIniFile ini;
  ini.Load(ini_);
  std::string failure;
  // The result is false because a secret could not be saved, yet the ini file is written all the
  // same, as the port checked below shows.
  EXPECT_FALSE(WriteSettings(s, ini, ini_, SecretStorePath(ini_), blocked, &failure));
  EXPECT_NE(failure.find("the key " + blocked + " cannot be created"), std::string::npos) << failure;
  std::string text = Read(ini_);
  EXPECT_NE(text.find("Edit_DefaultPassword_Text=old-plain\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("new-one"), std::string::npos) << text;
  EXPECT_NE(text.find("edPort_Text=8079\n"), std::string::npos) << "the rest is written";
  // The -1 means that no such file exists: without a key no store is begun.
  EXPECT_EQ(::access(SecretStorePath(ini_).c_str(), F_OK), -1);

  // With a key the plain value moves into the store.
  ASSERT_TRUE(WriteSettings(s, ini, ini_, SecretStorePath(ini_), key_));
  EXPECT_EQ(Read(ini_).find("old-plain"), std::string::npos);
  // Kept to compare with after the writes below, which must leave every byte of the store as it
  // is.
  const std::string store = Read(SecretStorePath(ini_));

  // Another key, or none: nothing is read from the store, and no write touches it.
  for (const std::string& other : {dir_ + "/other/secret.key", blocked}) {
    TIniFile again;
    again.Load(ini_);
    // The first key path has no file behind it and the second cannot have one; both must end in
    // the same state, with the flag set and the secrets empty.
    TSettings run = ReadSettings(again, SecretStorePath(ini_), other);
    EXPECT_TRUE(run.SecretStoreUnreadable) << other;
    EXPECT_EQ(run.Edit_DefaultPassword, "") << other;
    EXPECT_EQ(run.RecordPage_Password, "") << other;
    EXPECT_TRUE(WriteSettings(run, again, ini_, SecretStorePath(ini_), other)) << "nothing to save";
    // Now there is a secret to save, so the write needs the store and has to fail. Starting a new
    // store instead would destroy the two secrets that the old one still holds.
    run.Edit_DefaultPassword = "typed-meanwhile";
    EXPECT_FALSE(WriteSettings(run, again, ini_, SecretStorePath(ini_), other, &failure));
    EXPECT_NE(failure.find("could not be read with the key " + other), std::string::npos) << failure;
    // Also a store that turned unreadable after it was read is not replaced.
    run.SecretStoreUnreadable = false;
    // With the flag off, WriteSettings cannot lean on what ReadSettings found and must notice by
    // itself that the store does not open.
    EXPECT_FALSE(WriteSettings(run, again, ini_, SecretStorePath(ini_), other, &failure));
    EXPECT_EQ(Read(SecretStorePath(ini_)), store) << other;
    // The typed password is not put into the ini file as a way out either; the failure text is
    // what tells the caller that it was not saved.
    EXPECT_EQ(Read(ini_).find("typed-meanwhile"), std::string::npos);
  }
  // With the right key both secrets are back, which proves that the refused writes did no harm.
  TSettings back = Load();
  EXPECT_FALSE(back.SecretStoreUnreadable);
  EXPECT_EQ(back.Edit_DefaultPassword, "old-plain");
  EXPECT_EQ(back.RecordPage_Password, "new-one");
}

TEST(RequestThreads, FollowTheUsableCoresUnlessTheSettingNamesANumber) {
  ASSERT_EQ(RequestThreadsPerCore, 2) << "the rows below are for 2 threads a core, 4 to 32";
  // Setting 0 means two threads for each core, held between 4 and 32: 3 cores give 6, 1 core gives
  // 4 rather than 2, and 256 cores give 32 rather than 512. Another setting is taken as it stands,
  // even outside these bounds, so 1 stays 1 and 1024 stays 1024.
  struct Case {
    int Setting, Cores, Threads;
  } cases[] = {
      {0, 1, 4},  {0, 2, 4},  {0, 3, 6},  {0, 4, 8},  {0, 6, 12},
      {0, 15, 30}, {0, 16, 32}, {0, 256, 32},
      {0, 0, 4},  // no count at all: the least
      {1, 15, 1}, {6, 2, 6},  {64, 2, 64}, {1024, 1, 1024},  // a number wins, either way
  };
  for (const Case& c : cases)
    EXPECT_EQ(RequestThreadsFor(c.Setting, c.Cores), c.Threads) << c.Setting << " on " << c.Cores << " cores";
}

TEST(RequestThreads, CountOnlyTheCoresTheProgramMayRunOn) {
  // The cores this thread may run on, which can be fewer than the machine has. The pinning below
  // picks from them, because the system refuses a set with no permitted core.
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  // Tries one core and then two, or just the one where no more are allowed.
  for (std::size_t pinned = 1; pinned <= std::min<std::size_t>(2, allowed.size()); ++pinned) {
    int counted = 0, threads = 0;
    // On a thread of its own, so the pinning ends with it.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < pinned; ++i) CPU_SET(allowed[i], &some);
      // If the pinning fails, counted stays 0 and the comparison after the thread fails too, so
      // the case cannot pass unnoticed.
      if (::sched_setaffinity(0, sizeof some, &some) != 0) return;
      counted = UsableCores();
      threads = RequestThreads(TSettings());
    }).join();
    // The thread has been joined, so its writes to both numbers are complete and can be read here
    // without a lock.
    EXPECT_EQ(counted, static_cast<int>(pinned));
    // Default settings hold 0 for the threads, so the result has to follow from the pinned cores.
    EXPECT_EQ(threads, RequestThreadsFor(0, static_cast<int>(pinned)));
  }
  // This thread was not pinned itself, so it still counts all the cores it had at the start.
  EXPECT_EQ(UsableCores(), static_cast<int>(allowed.size()));
}

TEST(RequestThreads, ReadFromTheSettingsFile) {
  struct Case {
    const char* Text;
    int Value;
    // The value alone cannot tell the last two rows apart: -3 moves to the bound 0, and "auto"
    // falls back to the default, which is 0 as well. The findings show which of the two happened.
    std::vector<std::string> Findings;
  } cases[] = {
      {"", 0, {}},  // not there: from the cores
      {"Limit_Threads=0\n", 0, {}},
      {"Limit_Threads=16\n", 16, {}},
      {"Limit_Threads=-3\n", 0, {"[Main] Limit_Threads=-3: outside 0 to 1024, 0 is used"}},
      {"Limit_Threads=auto\n", 0, {"[Main] Limit_Threads=auto: not a whole number, the default 0 is used"}},
  };
  for (const Case& c : cases) {
    TIniFile ini = TIniFile::Parse(std::string("[Main]\n") + c.Text);
    // The store and key paths lead nowhere, since reading a number must not depend on them.
    EXPECT_EQ(ReadSettings(ini, "/nonexistent/store", "/nonexistent/key").Limit_Threads, c.Value) << c.Text;
    std::vector<std::string> found;
    for (const auto& f : CheckSettingsText(ini)) found.push_back(f.Text);
    EXPECT_EQ(found, c.Findings) << c.Text;
  }
}

TEST(PortText, KeepsDigitsAndFallsBackTo80) {
  // Letters are dropped wherever they stand and the digits close up, so 8a0b7c9 becomes 8079.
  // PortNumber falls back to 80, the standard port of HTTP, when the text is no number.
  EXPECT_EQ(DigitsOnly("8a0b7c9"), "8079");
  EXPECT_EQ(PortNumber("8079"), 8079);
  EXPECT_EQ(PortNumber(""), 80);
  EXPECT_EQ(PortNumber("80x"), 80);
}

TEST(IniFile, KeepsUnknownSectionsAndKeysInOrder) {
  TIniFile ini = TIniFile::Parse("[Other]\nk=v\n; note\n[Main]\nA=1\nb=2\n");
  // Sections and keys are found whatever their letter case, and the line keeps its own spelling:
  // writing B under main changes b=2 to b=3.
  ini.Write("main", "B", "3");
  // CR and LF each turn into a blank, hence the two blanks in the result. Kept as they are, they
  // would split the value, and its rest would be read as a line of its own.
  ini.Write("Main", "C", "line\r\nbreak");
  EXPECT_EQ(ini.Text(), "[Other]\nk=v\n; note\n[Main]\nA=1\nb=3\nC=line  break\n");
  EXPECT_EQ(ini.Read("MAIN", "a"), "1");
}

// Every line of a file stays as it was unless its key is written: comments, blank lines, lines
// that mean nothing, the blanks around "=", CR LF line ends, repeated keys and sections.
TEST(IniFile, RewritesOnlyTheLinesOfTheKeysWritten) {
  // The whole text is compared, so each row also shows what must not change. A line end missing at
  // the end of the file is added even when nothing is written. A new key goes right after the last
  // key of its section, ahead of the blank line and the comment that follow, and a new section has
  // a blank line before and after it.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(TIniFile&)> change;
    std::string expected;
  } cases[] = {
      {"untouched", "top line\n; c\n[Main]\n  a = 1 \n\ngarbage\n#x=1\n[Main]\nb=2", [](TIniFile&) {},
       "top line\n; c\n[Main]\n  a = 1 \n\ngarbage\n#x=1\n[Main]\nb=2\n"},
      {"in place", "[Main]\n  a = 1\n; c\nb=2\n", [](TIniFile& i) { i.Write("main", "A", "9"); },
       "[Main]\n  a = 9\n; c\nb=2\n"},
      {"new key after the last", "[Main]\na=1\n\n; next\n[Other]\n",
       [](TIniFile& i) { i.Write("Main", "c", "3"); }, "[Main]\na=1\nc=3\n\n; next\n[Other]\n"},
      {"new section at the end", "[Main]\na=1", [](TIniFile& i) { i.Write("New", "k", "v"); },
       "[Main]\na=1\n\n[New]\nk=v\n\n"},
      {"CR LF kept", "[Main]\r\na=1\r\n", [](TIniFile& i) { i.Write("Main", "b", "2"); },
       "[Main]\r\na=1\r\nb=2\r\n"},
      {"a repeated key everywhere", "[Main]\na=1\n[Main]\na=2\n", [](TIniFile& i) { i.Write("Main", "a", "3"); },
       "[Main]\na=3\n[Main]\na=3\n"},
      {"deleted", "[Main]\n; keep\na=1\nb=2\n", [](TIniFile& i) { i.DeleteKey("Main", "a"); },
       "[Main]\n; keep\nb=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIniFile ini = TIniFile::Parse(c.text);
    c.change(ini);
    EXPECT_EQ(ini.Text(), c.expected);
  }
  // The a=0 ahead of the first section belongs to none, and #b=2 is a comment. The two Main parts
  // count as one section, in which a is a single key although it stands there twice.
  TIniFile ini = TIniFile::Parse("a=0\n[Main]\na=1\n#b=2\n[Main]\na=2\n");
  EXPECT_EQ(ini.Read("Main", "a"), "2") << "the later line wins";
  EXPECT_FALSE(ini.Read("Main", "#b").has_value());
  EXPECT_EQ(ini.Keys("Main").size(), 1u);
  EXPECT_EQ(ini.Sections(), std::vector<std::string>{"Main"});
}

TEST_F(SettingsFile, WritesOnlyWhatDiffersFromWhatWasReadAndKeepsTheFilesMode) {
  const std::string text =
      "; kept\n[Main]\nedPort_Text = 9000\nMine=1\n\n[Main.MemoIndexFile_Lines]\nCount=1\nItem0=a.html\nJunk=1\n";
  std::ofstream(ini_) << text;
  ::chmod(ini_.c_str(), 0600);
  // The base must be what the file held before any change, because the write below compares the
  // new settings with it.
  TSettings base = Load();
  TSettings now = base;
  now.Edit_DefaultUser = "guest";
  now.MemoIndexFile = {"b.html"};
  TIniFile ini;
  ini.Load(ini_);
  // Only the user name and the list differ from the base. The port line therefore keeps the blanks
  // around its "=", while the changed list has its section written afresh, which drops Junk.
  ASSERT_TRUE(WriteSettings(now, ini, ini_, SecretStorePath(ini_), key_, nullptr, &base));
  EXPECT_EQ(Read(ini_), "; kept\n[Main]\nedPort_Text = 9000\nMine=1\nEdit_DefaultUser_Text=guest\n\n"
                        "[Main.MemoIndexFile_Lines]\nCount=1\nItem0=b.html\n");
  struct stat st {};
  ASSERT_EQ(::stat(ini_.c_str(), &st), 0);
  // The mode was set to 0600 before the write, and a write must not open the file to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Through a link the file itself is written, and the link stays.
  std::string link = dir_ + "/link.ini";
  ASSERT_EQ(::symlink(ini_.c_str(), link.c_str()), 0);
  now.Edit_DefaultUser = "other";
  ASSERT_TRUE(WriteSettings(now, ini, link, SecretStorePath(ini_), key_, nullptr, &base));
  // The function readlink adds no zero byte, so the buffer starts out zeroed and its last byte is
  // left unused. It returns -1 for a plain file, which would show that the link had been replaced.
  char target[4096] = {};
  EXPECT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_NE(Read(ini_).find("Edit_DefaultUser_Text=other\n"), std::string::npos);
}

TEST(SettingsCheck, NamesEveryKeyThatIsUnknownBadOrWithoutEffect) {
  // The text mixes sound lines with faulty ones: edPort_Text, RootSess_Text, Count and Item0 must
  // yield no finding.
  TIniFile ini = TIniFile::Parse(
      "[Main]\nedPort_Text=8080\ncbSSL_Checked=yes\nLimit_Threads=2000\nLimit_Queue=x\nRootSess_Text=sessions\n"
      "RootAuth_Text=login\nTypo_Key=1\nSSL_KeyPassword=phrase\nMemoIndexFile_Lines=a\n"
      "[Main.lbDirCollection_Items]\nCount=1\nItem0=/a\nItem01=/b\n[Elsewhere]\n");
  // The flag is true where the text cannot be read as the kind of value the key takes, and false
  // for the rest, such as a number brought into range. Order counts in the comparison: the other
  // sections come before Main, although Main stands first in the text.
  std::vector<std::pair<bool, std::string>> expected = {
      {false, "[Main.lbDirCollection_Items] Item01: unknown key, not read"},
      {false, "[Elsewhere]: unknown section, not read"},
      {true, "[Main] cbSSL_Checked=yes: neither True nor False, the default is used"},
      {false, "[Main] Limit_Threads=2000: outside 0 to 1024, 1024 is used"},
      {true, "[Main] Limit_Queue=x: not a whole number, the default 1000 is used"},
      {false, "[Main] RootAuth_Text=login: has no effect, the folder is always \"auth\""},
      {false, "[Main] Typo_Key=1: unknown key, not read"},
      {false, "[Main] SSL_KeyPassword: a secret in plain text in the settings file"},
      {false, "[Main] MemoIndexFile_Lines=a: a list is read from its own section [Main.MemoIndexFile_Lines]"},
  };
  std::vector<std::pair<bool, std::string>> got;
  for (const auto& f : CheckSettingsText(ini)) got.emplace_back(f.Error, f.Text);
  EXPECT_EQ(got, expected);
}

TEST(SettingsHolder, GivesEachReaderAWholeCopy) {
  TSettingsHolder holder;
  // Atomic, because the writer sets it while the test thread reads it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      TSettings s;
      // Both fields get the same number in each update, so a reader that finds them different has
      // seen parts of two updates.
      s.Edit_DefaultUser = s.Edit_DefaultPassword = std::to_string(i);
      holder.Update(s);
    }
    done = true;
  });
  while (!done) {
    // The snapshot is held in s so that both fields come from the same one. Asking the holder
    // twice could compare two updates and fail without reason.
    auto s = holder.Current();
    ASSERT_EQ(s->Edit_DefaultUser, s->Edit_DefaultPassword);
  }
  writer.join();
  // The loop counts from 0 and stops before 2000, so the last update, complete once the writer is
  // joined, holds 1999.
  EXPECT_EQ(holder.Current()->Edit_DefaultUser, "1999");
}

}  // namespace
}  // namespace tessera
