// Reading description files into a tree, and querying one node's children.
#include "pages/sdb_job.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "parser/ParserData.h"
#include "posix/LineSplitter.h"

namespace tessera {
namespace {

// Turns a description file into a tree of elements and answers queries on it. The constructor
// classifies the path and probes whether it opens, Load parses the text into Roots, and Find
// copies a matched node's children into lines that TreeValue then searches. Until Load has run,
// Roots is empty and Find matches nothing. ResolveDescriptionPath works on strings alone; the
// empty string it gives for a refused name becomes kind 0 in the constructor.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder part is cut off first, so a dot in a folder name is not taken for an extension:
// "a.psdb/list" gives 0.
int KindOfName(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  const std::string ext = LowerAscii(name.substr(dot + 1));
  if (ext == "_sdb") return 1;
  if (ext == "psdb") return 2;
  return 0;
}

using TElems = std::vector<std::unique_ptr<TTreeElem>>;

void FillResult(const TTreeElem& target, TTreeResult& result) {
  for (const auto& child : target.Children) result.Lines.push_back(child->Name + "=" + child->Value);
}

// Path must not be empty, which Find ensures. When one parent's subtree has no match, the next
// sibling of the same name is tried.
bool FindAt(const TElems& candidates, const std::vector<std::string_view>& path, std::size_t level,
            int index, TTreeResult& result) {
  const std::string_view name = path[level];
  if (level + 1 < path.size()) {
    for (const auto& c : candidates)
      if (c->Name == name && FindAt(c->Children, path, level + 1, index, result)) return true;
    return false;
  }
  // The answer is only the return value here; result stays empty even on true.
  if (index < 0) {
    for (const auto& c : candidates)
      if (c->Name == name && c->Value.empty()) return true;
    return false;
  }
  // With siblings f, g, f and index 1, the first f raises counter to 1, g is skipped and the
  // second f fills result.
  int counter = 0;
  for (const auto& c : candidates) {
    if (c->Name != name) continue;
    if (counter < index) {
      ++counter;
      continue;
    }
    FillResult(*c, result);
    return true;
  }
  return false;
}

}  // namespace

TTreeElem::~TTreeElem() {
  TElems pending = std::move(Children);
  while (!pending.empty()) {
    std::unique_ptr<TTreeElem> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->Children) pending.push_back(std::move(c));
    // The moved-out slots are null but still in the vector; left there, the destructor of e would
    // queue them and dereference null.
    e->Children.clear();
  }
}

// Members are initialised in declaration order and FileKind is declared before path_, so
// KindOfName reads path before the move empties it.
TSDB_Parser::TSDB_Parser(std::string path) : FileKind(KindOfName(path)), path_(std::move(path)) {
  if (path_.empty()) FileKind = 0;
  if (FileKind == 0) return;
  // A directory or a pipe of that name would open (or block) but is no description.
  if (!IsRegularFile(path_)) return;
  std::ifstream probe(path_, std::ios::binary);
  Opened = static_cast<bool>(probe);
}

void TSDB_Parser::Load() {
  Roots.clear();
  std::ifstream in;
  if (IsRegularFile(path_)) in.open(path_, std::ios::binary);
  if (!in) {
    Opened = false;
    return;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  enum { Between, InName, InValue } mode = Between;
  std::vector<TTreeElem*> open;  // the stack of open elements, innermost last
  bool inComment = false;
  std::size_t lineNo = 0;
  TLineReader reader(text);
  for (std::string_view line; reader.Next(line);) {
    ++lineNo;

    // Only the first two characters decide whether a line is a comment (tabs read as spaces,
    // which never make a marker).
    const std::string_view head = line.substr(0, 2);
    if (inComment) {
      if (head != "*/") continue;
      inComment = false;
    } else if (head == "//") {
      continue;
    } else if (head == "/*") {
      inComment = true;
      continue;
    }

    // A value goes on across line ends; a name that the line end cut is taken as ended (see the
    // class comment), so its element collects the following characters as its value.
    if (mode == InName) mode = InValue;
    // Each line starts by picking up the innermost open element again, so its value continues
    // across lines.
    TTreeElem* current = mode == InValue && !open.empty() ? open.back() : nullptr;
    for (char c : line) {
      if (c == '\t') c = ' ';
      if (c == '{') {
        auto elem = std::make_unique<TTreeElem>();
        // The raw pointer stays valid while the vectors grow, because they move the unique_ptrs
        // and not the elements.
        current = elem.get();
        (open.empty() ? Roots : open.back()->Children).push_back(std::move(elem));
        open.push_back(current);
        mode = InName;
      } else if (c == '}') {
        if (open.empty())
          throw std::runtime_error("Description file format error: \"}\" without \"{\" in line " +
                                   std::to_string(lineNo));
        open.pop_back();
        current = nullptr;
        // Text after a closed child is dropped, not added to the parent: "{a x{b}y}" leaves a with
        // the value "x".
        mode = Between;
      } else if (mode == InName) {
        // Only the first space separates and is lost; "{f  1}" has the value " 1".
        if (c == ' ') mode = InValue;
        else if (current) current->Name += c;
      } else if (mode == InValue) {
        if (current) current->Value += c;
      }
    }
  }
}

bool TSDB_Parser::Find(int index, const std::vector<std::string_view>& path, TTreeResult& result) const {
  result.Clear();
  if (path.empty()) return false;
  return FindAt(Roots, path, 0, index, result);
}

std::string TSDB_Parser::TreeValue(const TTreeResult& result, std::string_view name) {
  for (const std::string& line : result.Lines) {
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives "b=c" for a.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameTextCp1251(std::string_view(line).substr(0, eq), name)) return line.substr(eq + 1);
  }
  return {};
}

std::string ResolveDescriptionPath(std::string_view folder, std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return {};
  if (name.size() >= 2 && name[1] == ':') return {};  // a drive
  std::string rel(name);
  for (char& c : rel)
    if (c == '\\') c = '/';
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    // Whole parts are compared, after backslashes became slashes: "a\..\b" is refused, while
    // "a..b" passes.
    if (rel.compare(pos, end - pos, "..") == 0) return {};
    pos = end + 1;
  }
  std::string path(folder);
  // An empty folder gets no slash, which would turn the relative name into an absolute one.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + rel;
}

}  // namespace tessera
