// Tests of the cookie file names, the password hash and the cookie files under concurrent use.
#include "server/Authentication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace tessera {
namespace {

// The name is folder, address, "-" and user, with each colon of an IPv6 address turned into "_".
// Different spellings of one address must give one name, or a client would have several cookie
// files. A user name that holds a separator, a colon or a NUL, or is "..", gets none, while "..x"
// is an ordinary name.
TEST(CookieFileName, OneSafeNamePerAddressAndUser) {
  struct Case {
    const char* address;
    std::string user;
    const char* name;  // empty: no file
  } cases[] = {
      {"127.0.0.1", "ann", "/s/127.0.0.1-ann"},
      {"127.0.0.1", "a-b.c d", "/s/127.0.0.1-a-b.c d"},
      {"127.0.0.1", "..x", "/s/127.0.0.1-..x"},
      {"::1", "ann", "/s/__1-ann"},
      {"2001:DB8:0:0:0:0:0:1", "ann", "/s/2001_db8__1-ann"},  // canonical form
      {"2001:db8::1", "ann", "/s/2001_db8__1-ann"},
      {"::ffff:127.0.0.1", "ann", "/s/127.0.0.1-ann"},  // the IPv4 client it is
      {"127.0.0.1", "", ""},
      {"127.0.0.1", "..", ""},
      {"127.0.0.1", "../x", ""},
      {"127.0.0.1", "a/b", ""},
      {"127.0.0.1", "a\\b", ""},
      {"127.0.0.1", "a:b", ""},
      {"127.0.0.1", std::string("a\0b", 3), ""},
      {"127.0.0.1", std::string(246, 'n'), ""},  // longer than a file name may be
      {"", "ann", ""},
      {"host/../..", "ann", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CookieFileName("/s", c.address, c.user), c.name) << c.address << " " << c.user.substr(0, 20);
  EXPECT_EQ(CookieFileName("/s", "127.0.0.1", std::string(245, 'n')).size(), 3 + 10 + 245u);
}

TEST(PasswordHash, SaltedOneWayAndChecked) {
  std::string a = HashPassword("secret"), b = HashPassword("secret");
  EXPECT_NE(a, b);  // each with its own salt
  EXPECT_EQ(a.find("secret"), std::string::npos);
  // The record carries its scrypt parameters in front of the salt and the hash: N 4096, r 8 and p
  // 1, separated by "$".
  EXPECT_TRUE(a.starts_with("scrypt$4096$8$1$"));
  EXPECT_TRUE(VerifyPassword("secret", a));
  EXPECT_TRUE(VerifyPassword("secret", b));
  EXPECT_FALSE(VerifyPassword("Secret", a));
  EXPECT_FALSE(VerifyPassword("", a));
  // An empty stored record matches no password.
  EXPECT_FALSE(VerifyPassword("secret", ""));
}

TEST(PasswordHash, MalformedOrCostlyRecordsAreRefused) {
  const std::string salt = "00112233445566778899aabbccddeeff", hash(64, 'a');
  // The well-formed record is accepted first, so the refusals below come from what each row
  // changes. For instance 4194304 is a power of two, and only its size rules it out.
  EXPECT_TRUE(ParsePasswordRecord("scrypt$4096$8$1$" + salt + "$" + hash));
  for (const std::string& bad : {
           "scrypt$4096$8$1$" + salt,
           "scrypt$4096$8$1$" + salt + "$" + hash + "$",
           "bcrypt$4096$8$1$" + salt + "$" + hash,
           "scrypt$4095$8$1$" + salt + "$" + hash,      // not a power of two
           "scrypt$1$8$1$" + salt + "$" + hash,
           "scrypt$4194304$8$1$" + salt + "$" + hash,   // far too costly
           "scrypt$4096$0$1$" + salt + "$" + hash,
           "scrypt$4096$8$99$" + salt + "$" + hash,
           "scrypt$4096$8$1$$" + hash,
           "scrypt$4096$8$1$" + salt + "$abc",
           "scrypt$4096$8$1$" + salt + "$" + std::string(64, 'g'),
           "scrypt$-4096$8$1$" + salt + "$" + hash,
           std::string("scrypt$4096$8$1$"),
       })
    EXPECT_FALSE(ParsePasswordRecord(bad)) << bad;
}

TEST(CookieRecord, ReadsItsThreeKeys) {
  TCookieRecord rec = ReadCookieRecord(TIniFile::Parse("[cookie]\nauth=1\ndatetime=2026-12-13 10:00:00\npasshash=h\n"));
  EXPECT_TRUE(rec.Auth);
  EXPECT_TRUE(rec.DateTime);
  EXPECT_EQ(rec.PassHash, "h");
  // Only a value such as "1" turns auth on, "yes" does not, and a date that cannot be read leaves
  // DateTime unset.
  rec = ReadCookieRecord(TIniFile::Parse("[cookie]\nauth=yes\ndatetime=never\n"));
  EXPECT_FALSE(rec.Auth);
  EXPECT_FALSE(rec.DateTime);
  EXPECT_FALSE(ReadCookieRecord(TIniFile::Parse("[other]\nauth=1\n")).Auth);
}

TEST(CookieFiles, ConcurrentUpdatesOfOneFileNeverInterleave) {
  std::string dir = std::filesystem::temp_directory_path() / ("tessera-cookies-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = dir + "/127.0.0.1-ann";
  // All threads share this one object, since its Update is what has to keep them apart.
  TCookieFiles files;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        files.Update(path, [&](TIniFile& ini) {
          // Reading, adding and writing back must be one step. If two threads both read 7, both
          // would write 8 and one update would be gone; the total would then fall short of 8 x 50
          // = 400. The "0" serves the first update, when there is no count yet.
          long n = std::stol(ini.Read(CookieSection, "count").value_or("0"));
          ini.Write(CookieSection, "count", std::to_string(n + 1));
          ini.Write(CookieSection, "t" + std::to_string(t), std::to_string(i));
        });
    });
  for (auto& th : threads) th.join();
  TIniFile ini = files.Read(path);
  EXPECT_EQ(ini.Read(CookieSection, "count"), "400");  // no update was lost
  // Each thread writes its own key, whose last value is 49. An older number here would mean that
  // another thread had written back a stale copy of the file.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ini.Read(CookieSection, "t" + std::to_string(t)), "49");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessera
