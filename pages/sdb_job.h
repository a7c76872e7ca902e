// Description files: the "_sdb"/"psdb" text format that tells the database pages how one table
// is edited, read into a tree of named elements and queried one node's children at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

// One element of a description: one per "{" in the file.
struct TTreeElem {
  std::string Name;   // may be empty; never holds a space or a brace
  std::string Value;  // may be empty; never holds a brace
  std::vector<std::unique_ptr<TTreeElem>> Children;

  TTreeElem() = default;
  TTreeElem(TTreeElem&&) = default;
  TTreeElem& operator=(TTreeElem&&) = default;
  // Frees the subtree without recursion, so a file of a million "{" cannot exhaust the stack.
  ~TTreeElem();
};

// The children of one node as "name=value" lines, in child order, duplicates kept. Every query
// that fills it clears it first.
struct TTreeResult {
  std::vector<std::string> Lines;
  void Clear() { Lines.clear(); }
  bool Empty() const { return Lines.empty(); }
};

// The reader of one description file. One object per use: nothing is cached between uses.
//
// Line ends: a line that ends while a name is being read ("{text" with nothing after it) ends
// the name there, as a space would, so the next lines up to the next brace become the
// element's value. The usual layout ("{fields" followed by indented "{f" lines) reads the same
// tree either way; the element's value is then just the indentation.
class TSDB_Parser {
 public:
  // Called with the resolved path: sets FileKind from the extension ("_sdb" 1, "psdb" 2, case
  // ignored; anything else 0) and, for 1 and 2, Opened to whether the file can be read. An empty
  // path (a refused name) is of kind 0.
  explicit TSDB_Parser(std::string path);

  // Called when Opened: reads the whole file into Roots. Throws std::runtime_error on a "}" that
  // closes nothing; Opened becomes false when the file cannot be read any more.
  void Load();

  // Called to walk one list of the description (path such as {"fields", "f"}) with index 0, 1,
  // 2 ...: true when the index-th match of the last name under the first matching parents
  // exists, with `result` holding its children; false (result empty) when there is none. A
  // negative index only asks whether a match with an empty value exists.
  bool Find(int index, const std::vector<std::string_view>& path, TTreeResult& result) const;

  // The value of the first line of `result` whose name equals `name` ignoring case; empty when
  // there is none.
  static std::string TreeValue(const TTreeResult& result, std::string_view name);

  bool Opened = false;
  int FileKind = 0;
  std::vector<std::unique_ptr<TTreeElem>> Roots;

 private:
  std::string path_;
};

// Called by the tags with the folder of their page and a description name from the page or the
// request: folder + "/" + name ("\" read as "/"). Empty (the description counts as not opened)
// for an empty name, an absolute name, a name beginning with a drive ("C:") and a name with a
// ".." part.
std::string ResolveDescriptionPath(std::string_view folder, std::string_view name);

}  // namespace tessera
