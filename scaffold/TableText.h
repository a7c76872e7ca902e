// The reply of a data library's getTableInfo read into a record (the format is documented in
// plugins/TesseraPlugin.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessera::scaffold {

struct TColumnInfo {
  std::string Name;
  std::string Kind;    // N, S, T, D or BLOB
  std::string DbType;  // the database's own type
  long Length = 0;     // maximum characters of an S column; 0: none
  bool NotNull = false;
  int Key = 0;  // place in the primary key, from 1; 0: not in it
  bool Generated = false;
};

struct TForeignInfo {
  std::string Column, Table, RefColumn, Label;
};

struct TTableInfo {
  std::string Backend;  // sqlite, postgresql or oracle
  std::string Table;
  std::vector<TColumnInfo> Columns;
  std::vector<TForeignInfo> Foreign;
};

// Called on getTableInfo's reply: true with `info` filled, or false with `error` set (the
// library's own "error" line, or what the text lacks). Unknown line kinds are passed over, so a
// library may add kinds of its own.
bool ReadTableText(std::string_view text, TTableInfo& info, std::string& error);

}  // namespace tessera::scaffold
