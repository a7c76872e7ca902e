// The scaffold command: its words, the data library's reply, and the files written only when
// none of them is there already (or --force).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "parser/ParserFuncs.h"
#include "plugins/DbLibraryUnit.h"
#include "scaffold/Scaffold.h"

namespace tessera::scaffold {
namespace {

// Turns the command's words into options, asks the data library named in the connect text to
// describe one table, and writes the pages built from that description. RunScaffold goes one way:
// parse, find the library, read its reply, build the texts in memory, look for files in the way,
// then write. A step that fails prints its reason on stderr and returns at once, so the output
// folder is untouched until the steps before writing have passed.
constexpr const char* kUsage =
    "Usage: tessera scaffold --connect \"dblib:dbgate,sid:DATABASE[,u:USER,p:PASSWORD]\" --table NAME\n"
    "                        [--out DIR] [--site-charset utf-8|windows-1251] [--force]\n"
    "\n"
    "  Writes the pages of one table into DIR (default: the current folder): a description file,\n"
    "  a list page with its pager and sort, an add/edit page, a delete page, a description for the\n"
    "  record entry dialog and a README. An existing file is kept unless --force is given.\n";

int Usage(const char* why) {
  std::fprintf(stderr, "tessera scaffold: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int RunScaffold(const std::vector<std::string>& args, const std::string& programFolder) {
  std::string table, out = ".";
  TScaffoldOptions options;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next word as the option's value and moves `i` onto it, so the loop does not read
    // it again as an option: for "--table orders --force" `i` goes from 0 to 1 and the loop goes
    // on at 2.
    const auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--force") {
      force = true;
    } else if ((a == "--connect" && value(options.Connect)) || (a == "--table" && value(table)) ||
               (a == "--out" && value(out)) || (a == "--site-charset" && value(options.Charset))) {
    } else {
      // A known option that is the last word also ends here, because value() returns false and
      // fails the whole condition above.
      return Usage(("unknown argument or missing value: " + a).c_str());
    }
  }
  if (options.Connect.empty() || table.empty()) return Usage("--connect and --table are needed");
  if (options.Charset != "utf-8" && options.Charset != "windows-1251")
    return Usage("--site-charset is utf-8 or windows-1251");

  const std::string libName = GetKeyedItem("dblib", options.Connect, ',', ':');
  // The folder name is joined without a separator, so `programFolder` must end with one: "/opt/t/"
  // gives "/opt/t/lib-db".
  const TDbLibList libs(programFolder + "lib-db");
  const TDbLibFuncs* funcs = libs.GetDbFunctions(libName);
  if (!funcs) {
    std::fprintf(stderr, "tessera scaffold: no data library \"%s\" in %slib-db\n", libName.c_str(), programFolder.c_str());
    return 1;
  }
  if (!funcs->GetTableInfo) {
    std::fprintf(stderr, "tessera scaffold: the data library \"%s\" cannot describe a table\n", libName.c_str());
    return 1;
  }
  libs.SetCharset(options.Charset);  // the names come back in the site's charset
  const std::string database = GetKeyedItem("sid", options.Connect, ',', ':');
  const std::string user = GetKeyedItem("u", options.Connect, ',', ':');
  const std::string password = GetKeyedItem("p", options.Connect, ',', ':');
  const char* reply = funcs->GetTableInfo(database.c_str(), user.c_str(), password.c_str(), table.c_str());
  TTableInfo info;
  std::string error;
  std::vector<TScaffoldFile> files;
  // A null reply is read as empty text, which ReadTableText refuses. BuildSite runs only on a
  // table that was read, and whichever of the two fails has set `error`.
  if (!ReadTableText(reply ? reply : "", info, error) || !BuildSite(info, options, files, error)) {
    std::fprintf(stderr, "tessera scaffold: %s\n", error.c_str());
    return 1;
  }

  namespace fs = std::filesystem;
  // Nothing is written when one file is in the way: a half-written set would not fit together.
  bool inTheWay = false;
  // The loop goes on after the first clash, so one run names each file in the way.
  for (const TScaffoldFile& f : files)
    if (!force && fs::exists(fs::path(out) / f.Name)) {
      std::fprintf(stderr, "tessera scaffold: %s exists (--force replaces it)\n", (fs::path(out) / f.Name).c_str());
      inTheWay = true;
    }
  if (inTheWay) return 1;
  std::error_code ec;
  fs::create_directories(out, ec);
  for (const TScaffoldFile& f : files) {
    const fs::path path = fs::path(out) / f.Name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << f.Text;
    // The flush comes before the test because buffered text may fail only when it is pushed out. A
    // file that could not be opened is caught here too; files written earlier in the loop stay.
    if (!file.flush()) {
      std::fprintf(stderr, "tessera scaffold: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("wrote %s\n", path.c_str());
  }
  return 0;
}

}  // namespace tessera::scaffold
