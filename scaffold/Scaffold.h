// `tessera scaffold`: the first pages of a site over one table, written from what the data
// library reads of the table (getTableInfo): a description file, a list page with its pager and
// sort, an add/edit page, a delete page, a description for the record entry dialog and a README.
#pragma once

#include <string>
#include <vector>

#include "scaffold/TableText.h"

namespace tessera::scaffold {

struct TScaffoldOptions {
  std::string Connect;                  // the connect text the pages use, as given
  std::string Charset = "windows-1251";  // the site's: "windows-1251" or "utf-8"
  int PageSize = 10;                    // rows a list page shows
};

struct TScaffoldFile {
  std::string Name;  // below the output folder
  std::string Text;
};

// Called by the command with the table read: the files to write, in the order they are listed.
// False with `error` set when the table cannot be written (no primary key, a name that no
// description can hold).
bool BuildSite(const TTableInfo& table, const TScaffoldOptions& options, std::vector<TScaffoldFile>& files,
               std::string& error);

// The command: `args` are the words after "scaffold"; the data libraries are loaded from the
// program folder's lib-db. Prints what it wrote (or why not) and returns the exit status: 0
// written, 1 refused (a file exists without --force, the library or the table failed), 2 a bad
// command line.
int RunScaffold(const std::vector<std::string>& args, const std::string& programFolder);

}  // namespace tessera::scaffold
