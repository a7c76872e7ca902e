// `tessera init DIR`: a new site, ready to start, in a folder of its own.
#pragma once

#include <string>

namespace tessera {

// What InitSite made, for the message that says how to start it.
struct TInitResult {
  bool Ok = false;
  std::string Failure;       // why nothing (or not everything) was made
  std::string Root;          // the site's folder, absolute
  std::string SettingsFile;  // Root/tessera.ini
};

// Called by `tessera init DIR`: makes DIR (when missing) with the settings file tessera.ini
// (the site in UTF-8, its root DIR), the folders of a root (web, web/errors, web/cgi-bin,
// sessions, auth, and data for databases), web/index.html, web/errors/404.html and dbgate.ini
// with an SQLite example over the empty database data/site.db. Refuses a DIR that holds a
// settings file or a web folder already: nothing of an existing site is written over.
TInitResult InitSite(const std::string& dir);

// The lines printed after a successful InitSite: where the site is and how to start it with
// the program `program` whose program folder is `programFolder`.
std::string InitMessage(const TInitResult& made, const std::string& program, const std::string& programFolder);

}  // namespace tessera
