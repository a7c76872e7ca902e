// Fuzzes description files and the statements built from them: the input up to its first NUL
// is a description, the rest a posted parameter text. The description is read and walked like
// the form tags walk it, then DBACTION's statement, with the checks of the posted values against
// the description, and the record entry page are built from it.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "pages/DbActionTag.h"
#include "pages/FormChecks.h"
#include "pages/RecordPage.h"
#include "pages/sdb_job.h"
#include "parser/ParserFuncs.h"

using namespace tessera;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-fuzz-sdb-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string description = input.substr(0, cut);
  const std::string params = cut == std::string::npos ? std::string() : input.substr(cut + 1);
  const std::string path = Dir() + "/d._sdb";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << description;

  TSDB_Parser sdb(path);
  try {
    sdb.Load();
  } catch (const std::runtime_error&) {
    return 0;  // an unmatched "}": the page ends with an error
  }
  TTreeResult r;
  for (const auto& list : {std::vector<std::string_view>{"fields", "f"}, {"sql", "q"}, {"form", "caption"}, {"a"}})
    for (int i = -1; i < 64 && sdb.Find(i, list, r); ++i) TSDB_Parser::TreeValue(r, "name");

  TParamList posted;
  ParseParamList(params, posted, false, ';');
  posted.Set("dbaction_src", "d._sdb");
  // The checks of the posted values: each refusal names a field of the description, and a
  // statement that may run holds no NUL byte.
  for (const TCharset charset : {TCharset::Cp1251, TCharset::Utf8}) {
    const TActionStatement action = BuildActionStatement(Dir(), posted, TRequestRecord::None(), charset);
    for (const auto& [index, fault] : action.Faults)
      if (index >= action.Rules.size() || fault == TFieldFault::None) __builtin_trap();
    if (action.Runs() && action.Sql.find('\0') != std::string::npos) __builtin_trap();
    std::vector<std::pair<const TFieldRule*, TFieldFault>> faults;
    for (const auto& [index, fault] : action.Faults) faults.emplace_back(&action.Rules[index], fault);
    RefusalText(faults, 1, charset);
    for (const TFieldRule& rule : action.Rules) {
      const TFieldFault fault = CheckFieldValue(rule, posted.Value("v_" + rule.Name), charset);
      // A date that passes is a real one, written back in the pattern.
      if (rule.Kind == fkDate && fault == TFieldFault::None && !posted.Value("v_" + rule.Name).empty() &&
          DayMonthYear(posted.Value("v_" + rule.Name)).size() < 10)
        __builtin_trap();
    }
  }
  TRecordPageSettings settings;
  for (const bool whole : {true, false}) {
    settings.Charset = whole ? TCharset::Utf8 : TCharset::Cp1251;
    BuildRecordPage(path, "/d._sdb", posted, TRequestRecord::None(), whole, nullptr, settings);
  }
  return 0;
}
