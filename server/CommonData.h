// The folder table: where the program's libraries live and where the served site lives.
#pragma once

#include <string>
#include <string_view>

namespace tessera {

// Full paths of every folder the server uses. Filled once at start-up and again whenever the
// root folder changes; request threads read it only while the server listens, when it cannot
// change.
struct TFolders {
  std::string ProgramFolder;  // the program file's folder, with a trailing "/"
  std::string InfoFolder;     // "/ws_command=" files: <ProgramFolder>info; never created
  // Library folders (LibFolders), in this order.
  std::string LibPhpFolder;
  std::string LibDbFolder;
  std::string LibTagFolder;
  // Content folders under the root (RootFolders), in this order.
  std::string WebFolder;
  std::string ErrorsFolder;
  std::string CgiBinFolder;
  std::string SessionsFolder;
  std::string AuthFolder;
};

// Base + "/" + name, leaving the "/" out when the base already ends with one.
std::string JoinFolder(std::string_view base, std::string_view name);

// The folder of the running program file, with a trailing "/".
std::string ProgramFolderOfExe();

// Called at start-up: fills ProgramFolder, InfoFolder and the three library folders from
// `base` and creates each library folder that is missing (one level only; failures are quiet).
void CreateLibFolders(TFolders& folders, std::string_view base);

// Called at start-up and on every root folder change: fills the five content folders from
// `root` and creates each one that is missing (one level only; failures are quiet).
void CreateRootFolders(TFolders& folders, std::string_view root);

// The root folder a RootDir setting stands for: the setting, or the program folder when empty.
std::string EffectiveRoot(const TFolders& folders, std::string_view rootDirSetting);

// True when a directory exists at `path`.
bool DirectoryExists(const std::string& path);
// True when a regular file (or a link to one) exists at `path`.
bool FileExists(const std::string& path);

}  // namespace tessera
