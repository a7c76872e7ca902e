// BuildRows: statements, page window, row rendering and the two error blocks.
#include "dbgate/RowEngine.h"

#include <vector>

#include "dbgate/CommonLibDb.h"
#include "dbgate/Interruption.h"
#include "parser/ParserFuncs.h"
#include "plugins/TesseraPlugin.h"

namespace tessera::dbgate {
namespace {

// "Ошибка базы данных<br> причина:" and the statement block's words, in code page 1251.
constexpr std::string_view kDbError = "\xCE\xF8\xE8\xE1\xEA\xE0 \xE1\xE0\xE7\xFB \xE4\xE0\xED\xED\xFB\xF5<br>";
constexpr std::string_view kReason = " \xEF\xF0\xE8\xF7\xE8\xED\xE0:";
constexpr std::string_view kLine = " \xD1\xF2\xF0\xEE\xEA\xE0:";
constexpr std::string_view kColumn = " \xEA\xEE\xEB\xEE\xED\xEA\xE0:";
constexpr std::string_view kBlockOpen = "<h2><font color=\"red\">";
constexpr std::string_view kBlockClose = "</font></h2>";

std::string LogonErrorBlock(const TDbError& e) {
  std::string s(kBlockOpen);
  s.append(kDbError).append(kReason).append(e.what()).append(kBlockClose);
  return s;
}

std::string StatementErrorBlock(const TDbError& e) {
  std::string s(kBlockOpen);
  s.append(kDbError)
      .append(kLine)
      .append(std::to_string(e.Line))
      .append(kColumn)
      .append(std::to_string(e.Column))
      .append("<br>")
      .append(kReason)
      .append(e.what())
      .append(kBlockClose);
  return s;
}

// Where a field placeholder may end (besides the end of the row): the toolkit's word ends and
// the characters that follow a value in markup and SQL.
constexpr TCharSet kFieldEnds = WordEndChars.With("\"%'(*+,-.<>");

// Every placeholder "@" + NAME (ASCII upper case) of the field, left to right; the search goes on
// after each inserted value, so a value is never searched for the same placeholder.
void FillField(std::string& row, const std::string& name, const std::string& value) {
  const std::string token = "@" + UpperAscii(name);
  const std::string quoted = HtmlQuotes(value);
  std::size_t pos = 0;
  while ((pos = row.find(token, pos)) != std::string::npos) {
    const std::size_t end = pos + token.size();
    if (end < row.size() && !kFieldEnds.Has(row[end])) {
      ++pos;
      continue;
    }
    row.replace(pos, token.size(), quoted);
    pos += quoted.size();
  }
}

void RenderRow(TBuildMode mode, const TDataSet& data, const std::string& tmpl, std::string& out) {
  std::string row = tmpl;
  const int fields = data.FieldCount();
  for (int i = 0; i < fields; ++i) {
    const std::string name = data.FieldName(i);
    std::string value = data.FieldText(i);
    if (data.FieldIsNumeric(i)) {
      if (value.empty()) value = "0";
      value = CommaToDot(value);
    } else if (value.empty() && mode == HtmlRows) {
      value = "&nbsp;";
    }
    if (mode == HtmlRows) {
      FillField(row, name, value);
    } else {
      row.append(name).append(" ").append(value).push_back(TESSERA_ROW_DATA_SEPARATOR);
    }
  }
  out += row;
}

}  // namespace

std::string BuildRows(TBuildMode Mode, const std::string& Database, const std::string& User,
                      const std::string& Password, const std::string& Sql,
                      const std::string& RowTemplate, std::uint16_t Page, std::uint16_t PageSize,
                      const TGateConfig& Config) {
  std::string output;
  std::vector<std::string> statements;
  SplitStatements(Sql, statements);
  try {
    std::unique_ptr<TSession> session =
        CreateSession(ResolveTarget(Database, Config.IniFile, Config.ProgramFolder), User, Password);
    try {
      if (Interrupted()) throw TDbError(InterruptedMessage);
      session->LogOn();
    } catch (const TDbError& e) {
      return LogonErrorBlock(e);
    }
    // Both declared after the session so they end before the session logs off.
    auto running = std::make_unique<TRunningCall>(*session);
    std::unique_ptr<TDataSet> data = session->CreateDataSet();
    for (const std::string& statement : statements) {
      if (Interrupted()) {
        output = StatementErrorBlock(TDbError(InterruptedMessage));
        break;
      }
      data->Close();
      data->SetSql(Trim(statement));
      try {
        data->Open();
      } catch (const TDbError& e) {
        output = StatementErrorBlock(e);  // replaces everything collected so far
        continue;
      }
      if (!data->IsOpen()) continue;
      std::string rows;
      try {
        std::uint16_t row = 0;
        for (bool done = false; !done;) {
          if (!data->Eof()) {
            ++row;
            if (RowInPage(row, Page, PageSize) == 0) RenderRow(Mode, *data, RowTemplate, rows);
          }
          if (RowInPage(row, Page, PageSize) == 1) done = true;
          // The row after the window is the last one fetched: no move past it.
          if (!done && !data->Eof()) data->Next();
          if (data->Eof()) done = true;
        }
      } catch (const TDbError&) {
        continue;  // this statement contributes nothing
      }
      output += rows;
    }
    data.reset();
    running.reset();
    session->LogOff();
  } catch (...) {
    // Anything that is no database error ends the run with what was collected.
  }
  return output;
}

bool CanLogOn(const std::string& Database, const std::string& User, const std::string& Password,
              const TGateConfig& Config) {
  try {
    if (Interrupted()) return false;
    auto session =
        CreateSession(ResolveTarget(Database, Config.IniFile, Config.ProgramFolder), User, Password);
    session->LogOn();
    const bool connected = session->Connected();
    session->LogOff();
    return connected;
  } catch (...) {
    return false;
  }
}

}  // namespace tessera::dbgate
