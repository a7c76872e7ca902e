// The program's subcommands, `tessera NAME ARGS...`: one row each, found by the first argument.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

struct TSubcommand {
  const char* Name;
  const char* Usage;  // its line in the usage text, after "tessera "
  // Called with the arguments after the name; returns the program's exit status.
  int (*Run)(const std::vector<std::string>& args);
};

// Every subcommand, in the order the usage text lists them.
std::span<const TSubcommand> Subcommands();
// The subcommand named `name`, or null (then the arguments are the server's).
const TSubcommand* FindSubcommand(std::string_view name);

}  // namespace tessera
