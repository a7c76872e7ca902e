// Fuzzes the SQLite back end's dialect over an in-memory database: the input is SQL text run as
// it is (the sysdate rewrite and whatever the statement does), then two texts given to to_date,
// then the same two texts given to to_char (with numbers made from the input), then the input
// as a text value quoted in style 0 ('...'+chr(39)+'...'), which must read back
// exactly.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbgate/DataAccess.h"
#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

using namespace tessera::dbgate;

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\0') continue;
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

void Run(TDataSet& data, const std::string& sql) {
  try {
    data.SetSql(sql);
    data.Open();
    for (int rows = 0; data.IsOpen() && !data.Eof() && rows < 100; ++rows) {
      for (int i = 0; i < data.FieldCount(); ++i) (void)data.FieldText(i), (void)data.FieldIsNumeric(i);
      data.Next();
    }
  } catch (const TDbError&) {
  }
  data.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('|');
  auto session = CreateSqliteSession(":memory:");
  session->LogOn();
  auto set = session->CreateDataSet();
  // Only statements that stay in memory: no attach, no pragma, bounded recursion.
  const std::string upper = [&] {
    std::string u = input;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  if (upper.find("ATTACH") == std::string::npos && upper.find("PRAGMA") == std::string::npos &&
      upper.find("RECURSIVE") == std::string::npos && upper.find("VACUUM") == std::string::npos &&
      upper.find("ZEROBLOB") == std::string::npos && upper.find("RANDOMBLOB") == std::string::npos &&
      upper.find("LOAD_EXTENSION") == std::string::npos)
    Run(*set, input.substr(0, std::min<std::size_t>(input.size(), 512)));
  const std::string text = cut == std::string::npos ? input : input.substr(0, cut);
  const std::string format = cut == std::string::npos ? "dd-mm-yyyy" : input.substr(cut + 1);
  Run(*set, "select to_date(" + Quoted(text) + ", " + Quoted(format) + ") as d, sysdate as s, chr(" +
                std::to_string(size) + ") as c, nvl(null, 1) as n from dual");
  // to_char of the text (a date, or a number written as text) and of numbers made from the input,
  // in the input's format; and a real of the input's bytes read back as text.
  double real = 0;
  std::memcpy(&real, input.data(), std::min(input.size(), sizeof real));
  char written[64];
  std::snprintf(written, sizeof written, "%.17g", real);
  const std::string number = std::isfinite(real) ? written : "0";
  Run(*set, "select to_char(" + Quoted(text) + ", " + Quoted(format) + ") as t, to_char(" + number + ", " +
                Quoted(format) + ") as u, to_char(" + std::to_string(size) + " / 7.0 - 3, " + Quoted(format) +
                ") as w, " + number + " as r from dual");
  std::string value = input.substr(0, 256);
  std::erase(value, '\0');
  set->SetSql("select '" + tessera::EscapeChars(0, value, tessera::QuoteChars) + "' as v from dual");
  set->Open();
  if (set->FieldText(0) != value) __builtin_trap();
  set->Close();
  return 0;
}
