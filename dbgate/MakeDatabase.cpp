// Build helper: creates an SQLite database file anew from an SQL script.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>

// Exits with 0 on success, 1 when SQLite reports an error and 2 on wrong usage.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-database SCRIPT DATABASE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream script;
  script << in.rdbuf();
  // The script must start from an empty database; a file that does not exist yet is no error.
  std::remove(argv[2]);
  sqlite3* db = nullptr;
  int rc = sqlite3_open(argv[2], &db);
  char* error = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, script.str().c_str(), nullptr, nullptr, &error);
  // `error` stays null when opening failed, so the handle's own message is used.
  if (rc != SQLITE_OK) std::fprintf(stderr, "make-database: %s\n", error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
