// Tests of the folder table and the creation of missing folders.
#include "server/CommonData.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tessera {
namespace {

TEST(CommonData, FillsTheTableAndCreatesOneLevelOfFolders) {
  char tmpl[] = "/tmp/tessera-folders-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  TFolders a, b;
  CreateLibFolders(a, dir);
  EXPECT_EQ(a.ProgramFolder, dir + "/");
  EXPECT_EQ(a.InfoFolder, dir + "/info");
  EXPECT_EQ(a.LibDbFolder, dir + "/lib-db");
  CreateRootFolders(a, dir + "/root-less");  // missing root: nothing is created
  EXPECT_EQ(a.ErrorsFolder, dir + "/root-less/web/errors");
  EXPECT_FALSE(DirectoryExists(a.WebFolder));
  CreateRootFolders(a, dir);
  CreateRootFolders(b, dir + "/");  // a trailing separator changes nothing
  for (const std::string* f : {&a.WebFolder, &a.ErrorsFolder, &a.CgiBinFolder, &a.SessionsFolder,
                               &a.AuthFolder, &a.LibPhpFolder, &a.LibDbFolder, &a.LibTagFolder})
    EXPECT_TRUE(DirectoryExists(*f)) << *f;
  EXPECT_EQ(a.WebFolder, b.WebFolder);
  EXPECT_EQ(a.AuthFolder, b.AuthFolder);
  EXPECT_FALSE(DirectoryExists(a.InfoFolder));
  EXPECT_EQ(EffectiveRoot(a, ""), a.ProgramFolder);
  EXPECT_EQ(EffectiveRoot(a, "/srv"), "/srv");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tessera
