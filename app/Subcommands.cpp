// The subcommand table and the runners that belong to no other module.
#include "app/Subcommands.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "app/SiteInit.h"
#include "scaffold/Scaffold.h"
#include "server/CommonData.h"

namespace tessera {

namespace {

// The program as the operator would type it: its plain name when the one on the usual path is
// this program, else its full path.
std::string ProgramCommand(const std::string& programFolder) {
  std::string self = JoinFolder(programFolder, "tessera");
  char a[PATH_MAX], b[PATH_MAX];
  if (::realpath("/usr/bin/tessera", a) && ::realpath(self.c_str(), b) && std::string(a) == b) return "tessera";
  return self;
}

int RunInit(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    std::fputs("Usage: tessera init DIR\n", stderr);
    return 2;
  }
  TInitResult made = InitSite(args[0]);
  if (!made.Ok) {
    std::fprintf(stderr, "tessera init: %s\n", made.Failure.c_str());
    return 1;
  }
  std::string programFolder = ProgramFolderOfExe();
  std::fputs(InitMessage(made, ProgramCommand(programFolder), programFolder).c_str(), stdout);
  return 0;
}

int RunScaffold(const std::vector<std::string>& args) { return scaffold::RunScaffold(args, ProgramFolderOfExe()); }

const TSubcommand Table[] = {
    {"init", "init DIR     make a new site in DIR (settings, folders, first pages) and say how to start it",
     RunInit},
    {"scaffold", "scaffold --connect TEXT --table NAME [--out DIR] [--site-charset CHARSET] [--force]\n"
                 "             write a table's first pages (see scaffold --help)",
     RunScaffold},
};

}  // namespace

std::span<const TSubcommand> Subcommands() { return Table; }

const TSubcommand* FindSubcommand(std::string_view name) {
  for (const TSubcommand& s : Table)
    if (name == s.Name) return &s;
  return nullptr;
}

}  // namespace tessera
