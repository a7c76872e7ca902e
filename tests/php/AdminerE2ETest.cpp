// A real PHP application through both engines: Debian's Adminer logs in to the test PostgreSQL
// server through its form, follows its redirect with its session cookie, lists a table's rows
// and inserts one, driven by curl as a browser would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "Harness.h"

namespace tessera::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* AdminerConf = "/etc/adminer/conf.php";

// What `command` prints on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

struct TEngine {
  const char* Name;
  bool Inner;
};

class Adminer : public ::testing::TestWithParam<TEngine> {
 protected:
  void SetUp() override {
    if (!fs::exists(AdminerConf)) GTEST_SKIP() << "Debian's adminer package is not installed";
    fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(dir_.Path() + "/pg");
    pgPort_ = FreePort();
    ASSERT_EQ(std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server start ") + dir_.Path() +
                           "/pg " + std::to_string(pgPort_))
                              .c_str()),
              0);
    pgStarted_ = true;
    ASSERT_EQ(Psql("create table items (id serial primary key, name text not null);"
                   " insert into items (name) values ('apple'), ('pear');"),
              "");
    dir_.Write("site/web/adminer.php", std::string("<?php include '") + AdminerConf + "';");
    dir_.Write("prog/tessera.ini", std::string("[Main]\ncbInnerPHP_Checked=") +
                                       (GetParam().Inner ? "True" : "False") +
                                       "\nEdit1PhpFullName_Text=/usr/bin/php-cgi\n");
    fs::create_directories(dir_.Path() + "/prog/lib-php");
    for (const char* name : {"phpengine.so", "phpworker"})
      fs::copy_file(std::string(TESSERA_BINARY_DIR "/lib-php/") + name,
                    dir_.Path() + "/prog/lib-php/" + name, fs::copy_options::overwrite_existing);
    server_ = std::make_unique<TServer>(dir_.Path() + "/prog", dir_.Path() + "/home");
    ASSERT_TRUE(server_->Start({"--headless", "--root", dir_.Path() + "/site", "--port", "0"}));
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/adminer.php";
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Stop(), 0);
    }
    if (pgStarted_)
      std::system((std::string(TESSERA_SOURCE_DIR "/tests/dbgate/pg-server stop ") + dir_.Path() + "/pg").c_str());
  }
  std::string Psql(const std::string& sql) {
    return Output("PGPASSWORD=secret psql -h 127.0.0.1 -p " + std::to_string(pgPort_) +
                  " -U tessera -d shop -tAq -c \"" + sql + "\" 2>&1");
  }
  // curl with the cookie jar of this test, following redirects; the page it ends on.
  std::string Browse(const std::string& query, const std::string& form = "") {
    const std::string jar = dir_.Path() + "/cookies";
    return Output("curl -sS -L -c '" + jar + "' -b '" + jar + "' " + form + " '" + url_ + query + "'");
  }

  TTempDir dir_;
  int pgPort_ = 0;
  bool pgStarted_ = false;
  std::unique_ptr<TServer> server_;
  std::string url_;
};

TEST_P(Adminer, LogsInListsRowsAndInsertsARow) {
  EXPECT_NE(Browse("").find("<title>Login - Adminer"), std::string::npos);
  const std::string server = "127.0.0.1:" + std::to_string(pgPort_);
  // The login answers with a redirect and a session cookie; the page behind it is the database's.
  std::string page = Browse("", "--data-urlencode 'auth[driver]=pgsql' --data-urlencode 'auth[server]=" +
                                    server + "' --data-urlencode 'auth[username]=tessera' "
                                    "--data-urlencode 'auth[password]=secret' --data-urlencode 'auth[db]=shop'");
#if defined(__SANITIZE_ADDRESS__)
  // PHP opens its shared extensions with RTLD_DEEPBIND, which the address sanitizer's runtime
  // refuses: under the sanitizer build the engine has no database extension to offer.
  if (page.find("None of the supported PHP extensions") != std::string::npos)
    GTEST_SKIP() << "the sanitizer build's PHP engine cannot load PHP's shared extensions";
#endif
  EXPECT_NE(page.find("Logout"), std::string::npos) << page.substr(0, 2000);
  const std::string table = "?pgsql=" + server + "&username=tessera&db=shop&ns=public";
  page = Browse(table + "&select=items");
  EXPECT_NE(page.find("<title>Select: items"), std::string::npos) << page.substr(0, 2000);
  EXPECT_NE(page.find("apple"), std::string::npos);
  EXPECT_NE(page.find("pear"), std::string::npos);
  // The insert form carries a token that the post must send back.
  page = Browse(table + "&edit=items");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(page, token, std::regex("name='token' value='([0-9:]+)'"))) << page.substr(0, 2000);
  page = Browse(table + "&edit=items", "--data-urlencode 'fields[name]=plum' --data-urlencode 'token=" +
                                           token[1].str() + "' --data-urlencode 'save=Save'");
  EXPECT_NE(page.find("<title>Select: items"), std::string::npos) << page.substr(0, 2000);
  EXPECT_NE(page.find("plum"), std::string::npos);
  EXPECT_EQ(Psql("select string_agg(name, ',' order by id) from items"), "apple,pear,plum\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, Adminer,
                         ::testing::Values(TEngine{"Embedded", true}, TEngine{"External", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tessera::e2e
