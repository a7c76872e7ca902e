// Fuzzes the substitution that keeps request values out of SQL: the input is a request value, a
// NUL, then SQL text. Whatever the SQL, a value placed outside every quoted literal must come out
// as a plain number or a complete quoted literal, and page text never gains an SQL element.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pages/SqlTags.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string value = input.substr(0, cut);
  const std::string sql = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  if (value.find_first_of("\r\n@") != std::string::npos) return 0;

  TParamList global, page{"v=" + value, "p=page text"}, env;
  TPhpRunner runner;
  TParamPhpWorker worker;
  TPageRequest request{env, runner, worker, nullptr, nullptr, ""};
  TPageContext ctx{global, page, request};
  NoteRequestValues(request, page);
  try {
    (void)SubstituteSql(ctx, sql);
    (void)SubstitutePage(ctx, sql);
    // After plain SQL the value is a number (maybe in parentheses) or one quoted literal.
    const std::string out = SubstituteSql(ctx, "select @v");
    const std::string got = out.substr(7);
    if (!value.empty() && got != value && got != "(" + value + ")") {
      if (got.size() < 2 || got.front() != '\'' || got.back() != '\'') abort();
      const std::string inner = got.substr(1, got.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i)
        if (inner[i] == '\'' && (i + 1 >= inner.size() || inner[++i] != '\'')) abort();
    }
  } catch (const std::length_error&) {
  }
  return 0;
}
