// The library lists over a folder of small test libraries: what is loaded, in which order,
// found by which name, described how, and unloaded at the end.
#include "plugins/LibManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plugins/DbLibraryUnit.h"
#include "plugins/TagLibraryUnit.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

struct TFolder {
  fs::path Path;
  TFolder() {
    std::string tmpl = (fs::temp_directory_path() / "plugins-test-XXXXXX").string();
    Path = mkdtemp(tmpl.data());
  }
  ~TFolder() { fs::remove_all(Path); }
  void Copy(const std::string& built, const std::string& as) const {
    fs::copy_file(fs::path(FAKE_LIBS) / built, Path / as);
  }
};

TEST(LibManager, LoadsLibrariesInNameOrderAndSkipsWhatIsNoLibrary) {
  TFolder f;
  f.Copy("fake_second.so", "b.so");  // reports the same name as a.so in other letter case
  f.Copy("fake_first.so", "a.so");
  f.Copy("fake_nodesc.so", ".hidden.so");
  f.Copy("fake_noname.so", "c.so");   // no getName: skipped
  f.Copy("fake_first.so", "d.so.txt");  // not named like a library
  std::ofstream(f.Path / "garbage.so") << "not a library";
  fs::create_directories(f.Path / "folder.so");

  TDbLibList list(f.Path.string() + "/");
  EXPECT_EQ(list.SearchFolder(), f.Path.string());
  EXPECT_EQ(list.DescribeLibraries(), "nodesc {}\r\xD4\xC5\xC9\xCA {first}\r\xF4\xE5\xE9\xEA {second}\r");

  // Names compare ignoring case by code page 1251; the first loaded wins.
  const TLibData* found = list.FindLibrary("\xF4\xE5\xE9\xEA");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->LibDesc, "first");
  EXPECT_EQ(list.FindLibrary("NODESC"), list.Items()[0].get());
  EXPECT_EQ(list.FindLibrary("other"), nullptr);
  EXPECT_EQ(list.GetDbFunctions("other"), nullptr);

  // A missing export leaves its entry null; the table exists anyway.
  const TDbLibFuncs* funcs = list.GetDbFunctions("\xD4\xC5\xC9\xCA");
  ASSERT_NE(funcs, nullptr);
  ASSERT_NE(funcs->GetHtmlRows, nullptr);
  EXPECT_STREQ(funcs->GetHtmlRows("", "", "", "", "", 0, 0), "rows of first");
  EXPECT_EQ(funcs->GetRowData, nullptr);
  EXPECT_EQ(funcs->CheckUser, nullptr);
  const TDbLibFuncs* none = list.GetDbFunctions("nodesc");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->GetHtmlRows, nullptr);
}

TEST(LibManager, EmptyOrMissingFolderGivesAnEmptyList) {
  TFolder f;
  EXPECT_EQ(TDbLibList(f.Path.string()).DescribeLibraries(), "");
  EXPECT_TRUE(TTagLibList((f.Path / "missing").string()).Items().empty());
}

TEST(LibManager, DestroyingTheListsUnloadsEveryLibrary) {
  TFolder db, tag;
  db.Copy("fake_first.so", "a.so");
  fs::copy_file(TESSERA_BINARY_DIR "/lib-tag/switchlet.so", tag.Path / "switchlet.so");
  {
    auto dbs = std::make_unique<TDbLibList>(db.Path.string());
    auto tags = std::make_unique<TTagLibList>(tag.Path.string());
    EXPECT_EQ(tags->DescribeLibraries(), "if {<if flag=\"value\" have=\"0|1\" value=\"value\">text</if>}\r");
    ASSERT_EQ(tags->Items().size(), 1u);
    EXPECT_NE(static_cast<const TTagLibFuncs*>(tags->Items()[0]->LibFuncs.get())->ParseTag, nullptr);
    void* probe = dlopen((db.Path / "a.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(probe, nullptr);
    if (probe) dlclose(probe);  // the probe's own reference
    dbs.reset();  // DbLibs first, TagLibs second
    tags.reset();
  }
  EXPECT_EQ(dlopen((db.Path / "a.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen((tag.Path / "switchlet.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tessera
