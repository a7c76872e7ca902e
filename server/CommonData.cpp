// The folder table and the creation of the program's and the site's folders.
#include "server/CommonData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "pages/PagePaths.h"

namespace tessera {

std::string JoinFolder(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string ProgramFolderOfExe() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string exe = n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("./");
  return exe.substr(0, exe.rfind('/') + 1);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
void Fill(std::string* const* slots, const char* const* names, std::size_t count,
          std::string_view base) {
  for (std::size_t i = 0; i < count; ++i) {
    *slots[i] = JoinFolder(base, names[i]);
    if (!DirectoryExists(*slots[i])) ::mkdir(slots[i]->c_str(), 0755);  // quiet on failure
  }
}
}  // namespace

void CreateLibFolders(TFolders& folders, std::string_view base) {
  folders.ProgramFolder = std::string(base);
  if (folders.ProgramFolder.empty() || folders.ProgramFolder.back() != '/')
    folders.ProgramFolder += '/';
  folders.InfoFolder = folders.ProgramFolder + "info";
  std::string* const slots[] = {&folders.LibPhpFolder, &folders.LibDbFolder, &folders.LibTagFolder};
  const char* const names[] = {"lib-php", "lib-db", "lib-tag"};
  Fill(slots, names, 3, folders.ProgramFolder);
}

void CreateRootFolders(TFolders& folders, std::string_view root) {
  // "web" comes first so that a fresh root gets all five.
  std::string* const slots[] = {&folders.WebFolder, &folders.ErrorsFolder, &folders.CgiBinFolder,
                                &folders.SessionsFolder, &folders.AuthFolder};
  const char* const names[] = {"web", "web/errors", "web/cgi-bin", "sessions", "auth"};
  // Request paths are normalised before they are checked against these folders, so the folders
  // must be too: a root such as "cwd/../site" would otherwise refuse every request.
  Fill(slots, names, 5, NormalizePath(root));
}

std::string EffectiveRoot(const TFolders& folders, std::string_view rootDirSetting) {
  return rootDirSetting.empty() ? folders.ProgramFolder : std::string(rootDirSetting);
}

}  // namespace tessera
