// Page file paths and the guard that keeps page file reads inside the request's folder.
#include "pages/PagePaths.h"

namespace tessera {

std::string DirectoryOf(std::string_view FileName) {
  if (FileName.empty()) return {};
  const std::size_t sep = FileName.find_last_of("/\\");
  if (sep == std::string_view::npos) return ".";
  return std::string(FileName.substr(0, sep));
}

namespace {

// Whether Path is already in normal form: parts that are names, each after one "/" (and the
// first after none, in a relative path). Most paths are; they are copied as they are.
bool IsNormalPath(std::string_view Path) {
  std::size_t partStart = !Path.empty() && Path[0] == '/' ? 1 : 0;
  if (partStart == Path.size()) return false;
  // Byte by byte without views or compares: every request's path passes here.
  const char* p = Path.data();
  auto isName = [p](std::size_t from, std::size_t to) {
    const std::size_t n = to - from;
    return n > 2 || (n == 1 && p[from] != '.') || (n == 2 && (p[from] != '.' || p[from + 1] != '.'));
  };
  for (std::size_t i = partStart; i < Path.size(); ++i) {
    const char c = p[i];
    if (c == '\\') return false;
    if (c == '/') {
      if (!isName(partStart, i)) return false;
      partStart = i + 1;
    }
  }
  return isName(partStart, Path.size());
}

}  // namespace

std::string NormalizePath(std::string_view Path) {
  if (IsNormalPath(Path)) return std::string(Path);
  const bool absolute = !Path.empty() && (Path[0] == '/' || Path[0] == '\\');
  // Written part by part; ".." takes back the last part written, unless there is none to take
  // (in a relative path the ".." stays: such parts only ever lead the path).
  std::string out = absolute ? "/" : "";
  out.reserve(Path.size() + 1);
  std::size_t names = 0;  // parts written that are not ".."
  auto write = [&out](std::string_view part) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  };
  std::size_t pos = 0;
  while (pos <= Path.size()) {
    // A plain loop: find_first_of looks each byte up in the set of separators with a call.
    std::size_t end = pos;
    while (end < Path.size() && Path[end] != '/' && Path[end] != '\\') ++end;
    const std::string_view part = Path.substr(pos, end - pos);
    if (part == "..") {
      if (names > 0) {
        const std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos ? 0 : cut == 0 ? 1 : cut);
        --names;
      } else if (!absolute) {
        write(part);
      }
    } else if (!part.empty() && part != ".") {
      write(part);
      ++names;
    }
    pos = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string NormalizePath(std::string&& Path) {
  if (IsNormalPath(Path)) return std::move(Path);
  return NormalizePath(std::string_view(Path));
}

std::string RootFolderOf(std::string_view FileName, std::string_view RelPath) {
  const std::string file = NormalizePath(FileName);
  const std::string rel = NormalizePath(RelPath.empty() || RelPath[0] == '/' || RelPath[0] == '\\'
                                            ? std::string(RelPath)
                                            : "/" + std::string(RelPath));
  if (!RelPath.empty() && rel != "/" && file.size() > rel.size() &&
      file.compare(file.size() - rel.size(), rel.size(), rel) == 0)
    return file.substr(0, file.size() - rel.size());
  return DirectoryOf(file);
}

std::string ResolvePageFile(const std::string& Dir, std::string_view Rel,
                            const TPageRequest& Request) {
  std::string joined = Dir;
  joined += '/';
  joined += Rel;
  std::string path = NormalizePath(joined);
  const std::string& root = Request.RootDir;
  if (root.empty()) return path;
  if (root == ".") return path == ".." || path.starts_with("../") ? std::string() : path;
  const bool inside = root == "/" || (path.size() > root.size() &&
                                      path.compare(0, root.size(), root) == 0 &&
                                      path[root.size()] == '/');
  return inside ? path : std::string();
}

}  // namespace tessera
