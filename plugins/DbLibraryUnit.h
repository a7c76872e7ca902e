// The list of data libraries ("lib-db"): their getHtmlRows, checkUser, getRowData,
// interruptCalls and setCharset.
#pragma once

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
};

}  // namespace tessera
