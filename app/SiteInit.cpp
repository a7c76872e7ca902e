// Making a new site: its folders, settings, first pages and database example.
#include "app/SiteInit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "server/CommonData.h"
#include "server/IniFile.h"

namespace tessera {

namespace {

// InitSite passes root absolute and without trailing slashes. RootDir_Text names the folder above
// web/, not web/ itself. Port 8079 is also spelled out in the address that InitMessage prints, so
// the two must change together.
std::string Settings(const std::string& root) {
  return "; The settings of the site in " + root + " (every key and its default: man tessera).\n"
         "[Main]\n"
         "; The port; `--port N` overrides it for one run.\n"
         "edPort_Text=8079\n"
         "; The site: web/ (documents), web/errors/, auth/, sessions/ under this folder.\n"
         "RootDir_Text=" + root + "\n"
         "; Pages and the server's own texts are UTF-8; plain files are sent without a charset, so\n"
         "; each file's own declaration (<meta charset>) holds. Static_Charset=utf-8 would name one.\n"
         "Site_Charset=utf-8\n"
         "Http_KeepAlive=True\n";
}

std::string IndexPage(const std::string& root) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>A new Tessera site</title>\n</head>\n<body>\n"
         "<h1>A new Tessera site</h1>\n"
         "<p>This page is " + root + "/web/index.html. Put the site's documents beside it: plain files,\n"
         "<code>.thtml</code> pages, PHP pages; the settings are in " + root + "/tessera.ini.</p>\n"
         "<p>Database aliases for pages: " + root + "/dbgate.ini.</p>\n"
         "</body>\n</html>\n";
}

// A constant, unlike its neighbours, because no path of the site appears in it.
constexpr const char* ErrorsPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Not found</title>\n</head>\n"
    "<body>\n<h1>Not found</h1>\n<p>There is no such page on this site. <a href=\"/\">The first page</a>.</p>\n"
    "</body>\n</html>\n";

// The alias in the last line must match the sid: of the sample connect text, and its path must
// match the data/site.db that InitSite creates.
std::string GateIni(const std::string& root) {
  return "; Databases that pages name in the sid: item of a connect text, e.g.\n"
         ";   <SQL2 connect=\"dblib:dbgate,sid:site\" sql=\"select 1 as one from dual\">@ONE</SQL2>\n"
         "; NAME=TARGET, where TARGET is sqlite:PATH, a PostgreSQL URI or keyword/value text, or an\n"
         "; Oracle connect identifier (with the package tessera-oracle). dbgate reads its aliases from\n"
         "; lib-db/dbgate.ini of the program folder: add these lines there.\n"
         "[databases]\n"
         "site=sqlite:" + root + "/data/site.db\n";
}

}  // namespace

// Works in stages: make the path absolute, make the folder, refuse an existing site, then make the
// inner folders and the files. The first failure returns with Failure set and Ok still false;
// nothing made before it is removed.
TInitResult InitSite(const std::string& dir) {
  TInitResult made;
  if (dir.empty()) {
    made.Failure = "no folder named";
    return made;
  }
  std::string root = dir;
  // root[0] can be read because an empty dir has returned above. With /srv as the current folder,
  // shop becomes /srv/shop.
  if (root[0] != '/') {
    std::array<char, 4096> cwd{};
    if (!::getcwd(cwd.data(), cwd.size())) {
      made.Failure = std::string("the current folder is unknown: ") + std::strerror(errno);
      return made;
    }
    root = JoinFolder(cwd.data(), root);
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now (/srv/shop// is /srv/shop), while a lone / stays. Both fields
  // are set before the disk is touched, so later failures carry them too.
  made.Root = root;
  made.SettingsFile = JoinFolder(root, "tessera.ini");
  // mkdir makes only the last folder of the path, so a missing parent is a failure. EEXIST passes,
  // since the folder may have been made beforehand.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    made.Failure = "the folder " + root + " cannot be made: " + std::strerror(errno);
    return made;
  }
  // EEXIST is also given for a plain file of that name, which is caught here.
  if (!DirectoryExists(root)) {
    made.Failure = root + " is no folder";
    return made;
  }
  // Must come before the loops below, which create both things tested for here.
  if (FileExists(made.SettingsFile) || DirectoryExists(JoinFolder(root, "web"))) {
    made.Failure = root + " holds a site already (tessera.ini or web/): nothing was changed";
    return made;
  }
  // Parents stand before their children, as web before web/errors, because mkdir makes one level
  // at a time.
  for (const char* folder : {"web", "web/errors", "web/cgi-bin", "sessions", "auth", "data"}) {
    std::string path = JoinFolder(root, folder);
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      made.Failure = "the folder " + path + " cannot be made: " + std::strerror(errno);
      return made;
    }
  }
  // An empty file is an empty SQLite database: the alias works at once.
  const std::pair<std::string, std::string> files[] = {
      {"web/index.html", IndexPage(root)},
      {"web/errors/404.html", ErrorsPage},
      {"dbgate.ini", GateIni(root)},
      {"data/site.db", ""},
      {"tessera.ini", Settings(root)},
  };
  // tessera.ini is last, so the settings file appears only once the other files have been written.
  for (const auto& [name, text] : files) {
    std::string path = JoinFolder(root, name);
    if (!WriteFileAtomically(path, text, 0644)) {
      made.Failure = "the file " + path + " cannot be written: " + std::strerror(errno);
      return made;
    }
  }
  made.Ok = true;
  return made;
}

// The --ini path is absolute, so it holds from any current folder.
std::string InitMessage(const TInitResult& made, const std::string& program, const std::string& programFolder) {
  return "A new site is in " + made.Root + ".\n"
         "Start it with:\n"
         "  " + program + " --headless --ini " + made.SettingsFile + "\n"
         "and open http://127.0.0.1:8079/ (another port: add --port N).\n"
         "Check it first, if you like, with:\n"
         "  " + program + " --check --ini " + made.SettingsFile + "\n"
         "Its database example is in " + made.Root + "/dbgate.ini; dbgate reads aliases from " +
         JoinFolder(programFolder, "lib-db/dbgate.ini") + ".\n";
}

}  // namespace tessera
