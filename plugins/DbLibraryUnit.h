// The list of data libraries ("lib-db"): their getHtmlRows, checkUser, getRowData,
// interruptCalls, setCharset, getCallCounts and getLastOutcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/LibManager.h"
#include "plugins/TesseraPlugin.h"

namespace tessera {

// A data library's entry points; an entry is null when the library does not export it.
struct TDbLibFuncs : TLibFuncs {
  TGetHtmlRowsFunc GetHtmlRows = nullptr;
  TCheckUserFunc CheckUser = nullptr;
  TGetRowDataFunc GetRowData = nullptr;
  TInterruptCallsFunc InterruptCalls = nullptr;
  TSetCharsetFunc SetCharset = nullptr;
  TGetCallCountsFunc GetCallCounts = nullptr;
  TGetLastOutcomeFunc GetLastOutcome = nullptr;
  TGetTableInfoFunc GetTableInfo = nullptr;  // for the scaffold command only
};

// A data library's counts of calls and of calls that met a database error, since it was loaded.
struct TDbLibCalls {
  std::string Name;  // what the library reports as its name
  std::uint64_t Calls = 0;
  std::uint64_t Errors = 0;
};

class TDbLibList : public TLibMngr {
 public:
  // Called at start-up: loads every data library of `folder`.
  explicit TDbLibList(std::string folder);
  std::unique_ptr<TLibFuncs> ResolveFunctions(const TLibHandle& handle) const override;
  // Called by the SQL tags and the record entry page: the function table of the library that
  // reports `Name` (ignoring case), or null when none is loaded.
  const TDbLibFuncs* GetDbFunctions(std::string_view Name) const;
  // Called by the server core: `on` when the server begins to stop (every library that can
  // interrupts its calls in progress and refuses new ones), off when it starts again.
  void InterruptCalls(bool on) const;
  // Called by the server core when it starts and when settings change: tells every library that
  // can the site's charset ("windows-1251" or "utf-8").
  void SetCharset(const std::string& charset) const;
  // Called when the metrics are read: the counts of every library that keeps them, in list
  // order.
  std::vector<TDbLibCalls> CallCounts() const;
};

}  // namespace tessera
