// Reading getTableInfo's lines: tab-separated fields, one record kind a line.
#include "scaffold/TableText.h"

#include <charconv>

namespace tessera::scaffold {
namespace {

// Reads the reply line by line into a TTableInfo, the first field of a line choosing how the rest
// is stored. ReadTableText drives the loop: Fields cuts a line into views of the caller's text,
// ReadNumber and Flag check the numeric fields, and what is kept is copied into strings. A bad
// column or foreign line ends the reading with its line number in the message.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    const std::size_t tab = line.find('\t', from);
    out.push_back(line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
    // The last piece is pushed before this return, so empty fields keep their place and the result
    // has at least one entry, which makes f[0] valid.
    if (tab == std::string_view::npos) return out;
    from = tab + 1;
  }
}

// Accepts only a whole field that is a number from 0 up: "12x" stops early, "" and an overflow set
// `ec`, and "-1" parses but fails the last test.
bool ReadNumber(std::string_view text, long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

bool Flag(std::string_view text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

}  // namespace

bool ReadTableText(std::string_view text, TTableInfo& info, std::string& error) {
  info = TTableInfo{};
  std::size_t lineNo = 0;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    // Counted before blank lines are skipped, so the number in a message matches the reply's text.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::vector<std::string_view> f = Fields(line);
    const auto bad = [&](const char* what) {
      error = "line " + std::to_string(lineNo) + " of the table's description: " + what;
      return false;
    };
    if (f[0] == "error") {
      // Position 6 is just after "error" and its tab; taking the rest of the line keeps any tabs
      // inside the message.
      error = f.size() > 1 ? std::string(line.substr(6)) : "the data library gave no reason";
      return false;
    } else if (f[0] == "backend" && f.size() == 2) {
      info.Backend = f[1];
    } else if (f[0] == "table" && f.size() == 2) {
      info.Table = f[1];
    } else if (f[0] == "column") {
      if (f.size() != 8) return bad("a column line needs eight fields");
      TColumnInfo c{std::string(f[1]), std::string(f[2]), std::string(f[3])};
      long key = 0;
      // The limit of 1000 on `key` also keeps the later cast from long to int exact.
      if (!ReadNumber(f[4], c.Length) || !Flag(f[5], c.NotNull) || !ReadNumber(f[6], key) || key > 1000 ||
          !Flag(f[7], c.Generated))
        return bad("a column's length, key or flags are no numbers");
      if (c.Name.empty()) return bad("a column without a name");
      if (c.Kind != "N" && c.Kind != "S" && c.Kind != "T" && c.Kind != "D" && c.Kind != "BLOB")
        return bad("a column's kind is none of N, S, T, D, BLOB");
      c.Key = static_cast<int>(key);
      info.Columns.push_back(std::move(c));
    } else if (f[0] == "foreign") {
      if (f.size() != 5) return bad("a foreign key line needs five fields");
      info.Foreign.push_back({std::string(f[1]), std::string(f[2]), std::string(f[3]), std::string(f[4])});
    }
  }
  // Checked only after the loop, since the lines may come in any order.
  if (info.Table.empty()) {
    error = "the data library named no table";
    return false;
  }
  if (info.Columns.empty()) {
    error = "the table has no columns";
    return false;
  }
  return true;
}

}  // namespace tessera::scaffold
