// Tests of the login records over real cookie files: unproven names stay in memory (bounded),
// verified credentials are remembered and failures never, time stamps are written in batches,
// and idle records leave the folder.
#include "server/LoginRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/Authentication.h"
#include "server/Sessions.h"

namespace tessera {
namespace {

class Records : public ::testing::Test {
 protected:
  Records() {
    char tmpl[] = "/tmp/tessera-logins-XXXXXX";
    folders_.SessionsFolder = ::mkdtemp(tmpl);
  }
  ~Records() override { std::filesystem::remove_all(folders_.SessionsFolder); }
  std::string File(const std::string& name) const {
    std::ifstream in(folders_.SessionsFolder + "/" + name);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  bool Exists(const std::string& name) const {
    return std::filesystem::exists(folders_.SessionsFolder + "/" + name);
  }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(folders_.SessionsFolder + "/" + name) << text;
  }

  TFolders folders_;
  TCookieFiles files_;
  TCookieFileLogins backend_{folders_, files_};
};

TEST_F(Records, UnprovenNamesStayInMemoryAndAreBounded) {
  TLoginRecords::TOptions options;
  options.MaxUnproven = 3;
  TLoginRecords records(backend_, {}, options);
  for (int i = 0; i < 10; ++i) {
    // The first request of a name is refused (it is new, so idle), the next one passes the check.
    std::string name = "127.0.0.1-user" + std::to_string(i);
    EXPECT_FALSE(records.CheckIdle(name, 600));
    EXPECT_TRUE(records.CheckIdle(name, 600));
    EXPECT_FALSE(records.Verified(name, "user", "pw"));  // never passed the page
  }
  EXPECT_LE(records.Count(), 3u);
  EXPECT_EQ(records.UnprovenCount(), records.Count());
  EXPECT_TRUE(std::filesystem::is_empty(folders_.SessionsFolder));
}

TEST_F(Records, AVerifiedCredentialIsRememberedAndAFailureNever) {
  TLoginRecords records(backend_, {});
  const std::string name = "127.0.0.1-ann";
  records.CheckIdle(name, 600);
  // A record whose hash no password matches: only the memory of the credential that passed the
  // page can let it through, so each answer below shows whether the slow check ran.
  records.Passed(name, "ann", "alpha", "scrypt$no-such-hash");
  EXPECT_NE(File(name).find("auth=1"), std::string::npos);
  EXPECT_EQ(File(name).find("alpha"), std::string::npos);
  EXPECT_TRUE(records.Verified(name, "ann", "alpha"));
  EXPECT_TRUE(records.Verified(name, "ann", "alpha"));
  EXPECT_FALSE(records.Verified(name, "ann", "alphb"));
  EXPECT_FALSE(records.Verified(name, "bob", "alpha"));  // the digest covers the user name
  EXPECT_FALSE(records.Verified("127.0.0.2-ann", "ann", "alpha"));  // and the record

  // Another password passes: the one remembered before no longer counts.
  records.Passed(name, "ann", "beta", HashPassword("beta"));
  EXPECT_FALSE(records.Verified(name, "ann", "alpha"));
  EXPECT_TRUE(records.Verified(name, "ann", "beta"));
  // A server that has not seen the credential yet checks it by the hash: a wrong password fails
  // each time, the right one passes.
  TLoginRecords other(backend_, {});
  other.CheckIdle(name, 600);
  EXPECT_FALSE(other.Verified(name, "ann", "gamma"));
  EXPECT_FALSE(other.Verified(name, "ann", "gamma"));
  EXPECT_TRUE(other.Verified(name, "ann", "beta"));

  // Nothing is remembered past its time.
  TLoginRecords::TOptions brief;
  brief.RememberFor = std::chrono::seconds(0);
  TLoginRecords forgetful(backend_, {}, brief);
  forgetful.CheckIdle(name, 600);
  forgetful.Passed(name, "ann", "alpha", "scrypt$no-such-hash");
  EXPECT_FALSE(forgetful.Verified(name, "ann", "alpha"));
}

TEST_F(Records, TimeStampsAreWrittenInBatchesAndAnIdleUserIsReset) {
  const std::string name = "127.0.0.1-cat";
  std::time_t then = std::time(nullptr) - 100;
  WriteFile(name, "[cookie]\nauth=1\ndatetime=" + DateTimeText(then) + "\npasshash=x\n");
  TLoginRecords records(backend_, {});
  EXPECT_TRUE(records.CheckIdle(name, 600));
  // Seen now, but the file keeps the old time until the batch goes out.
  EXPECT_NE(File(name).find(DateTimeText(then)), std::string::npos);
  records.Flush();
  auto seen = ParseDateTimeText(File(name).substr(File(name).find("datetime=") + 9, 19));
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, then + 100);

  // Idle for longer than the limit: refused, and "auth" = "0" is written at once.
  WriteFile("127.0.0.1-dan", "[cookie]\nauth=1\ndatetime=" + DateTimeText(then) + "\npasshash=x\n");
  EXPECT_FALSE(records.CheckIdle("127.0.0.1-dan", 60));
  EXPECT_NE(File("127.0.0.1-dan").find("auth=0"), std::string::npos);
}

// Records kept where other servers write them too, as far as the records can tell: the same
// cookie files, read afresh for every request.
class TSharedFiles final : public TLoginBackend {
 public:
  explicit TSharedFiles(TLoginBackend& files) : files_(files) {}
  bool Shared() const override { return true; }
  std::optional<TCookieRecord> Load(const std::string& name) override { return files_.Load(name); }
  void Save(const std::string& name, const TCookieRecord& record) override { files_.Save(name, record); }
  void Touch(const std::vector<std::pair<std::string, std::time_t>>& seen) override { files_.Touch(seen); }
  void RemoveIdle(std::time_t before) override { files_.RemoveIdle(before); }

 private:
  TLoginBackend& files_;
};

TEST_F(Records, OnlyARememberedCredentialOfAnActiveUserPassesInMemoryAndAMissChangesNothing) {
  const std::string name = "127.0.0.1-eve";
  TLoginRecords records(backend_, {});
  // Never seen, or seen but never passed the page: the steps must run, and nothing is made.
  EXPECT_FALSE(records.PassedInMemory(name, "eve", "alpha", 600));
  EXPECT_EQ(records.Count(), 0u);
  records.CheckIdle(name, 600);
  EXPECT_FALSE(records.PassedInMemory(name, "eve", "alpha", 600));
  // A hash no password matches: only the memory of the credential can pass it.
  records.Passed(name, "eve", "alpha", "scrypt$no-such-hash");

  // A pass is a visit: its time stamp goes out with the next batch, as CheckIdle's does.
  const std::time_t then = std::time(nullptr) - 100;
  const std::string old = "[cookie]\nauth=1\ndatetime=" + DateTimeText(then) + "\npasshash=scrypt$no-such-hash\n";
  WriteFile(name, old);
  EXPECT_TRUE(records.PassedInMemory(name, "eve", "alpha", 600));
  EXPECT_EQ(File(name), old);
  records.Flush();
  auto seen = ParseDateTimeText(File(name).substr(File(name).find("datetime=") + 9, 19));
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, then + 100);

  // What the two steps decide otherwise is left to them, untouched: no refusal stored, no visit.
  WriteFile(name, old);
  struct Case {
    const char* user;
    const char* password;
    long limit;
  } misses[] = {
      {"eve", "alphb", 600},  // another password: the slow hash or the page decides
      {"eva", "alpha", 600},  // the digest covers the user name
      {"eve", "", 600},
      {"eve", "alpha", -1},   // idle past the limit: CheckIdle refuses and stores "auth" = "0"
  };
  for (const Case& c : misses)
    EXPECT_FALSE(records.PassedInMemory(name, c.user, c.password, c.limit)) << c.user << " " << c.password;
  records.Flush();
  EXPECT_EQ(File(name), old);
  EXPECT_FALSE(records.CheckIdle(name, -1));
  EXPECT_NE(File(name).find("auth=0"), std::string::npos);
  EXPECT_FALSE(records.PassedInMemory(name, "eve", "alpha", 600));  // no longer authenticated

  // Records that other servers write are read afresh for every request: never from memory alone.
  TSharedFiles shared(backend_);
  TLoginRecords sharedRecords(shared, {});
  const std::string fay = "127.0.0.1-fay";
  sharedRecords.CheckIdle(fay, 600);
  sharedRecords.Passed(fay, "fay", "alpha", "scrypt$no-such-hash");
  EXPECT_TRUE(sharedRecords.CheckIdle(fay, 600));
  EXPECT_TRUE(sharedRecords.Verified(fay, "fay", "alpha"));
  EXPECT_FALSE(sharedRecords.PassedInMemory(fay, "fay", "alpha", 600));
}

TEST_F(Records, RecordsIdlePastTheLimitLeaveTheFolder) {
  std::time_t now = std::time(nullptr);
  WriteFile("127.0.0.1-old", "[cookie]\nauth=1\ndatetime=" + DateTimeText(now - 3600) + "\n");
  WriteFile("__1-undated", "[cookie]\nauth=0\n");
  WriteFile("127.0.0.1-fresh", "[cookie]\nauth=1\ndatetime=" + DateTimeText(now) + "\n");
  WriteFile("notes.txt", "not a login record");
  TLoginRecords records(backend_, {});
  records.Start([] { return 600L; });
  records.Sweep();
  records.Stop();
  EXPECT_FALSE(Exists("127.0.0.1-old"));
  EXPECT_FALSE(Exists("__1-undated"));
  EXPECT_TRUE(Exists("127.0.0.1-fresh"));
  EXPECT_TRUE(Exists("notes.txt"));
}

}  // namespace
}  // namespace tessera
