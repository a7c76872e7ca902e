// The data library list: resolves the data exports, finds a library's table by name,
// interrupts the libraries' calls, tells them the site's charset and reads their call counts.
#include "plugins/DbLibraryUnit.h"

namespace tessera {

TDbLibList::TDbLibList(std::string folder) : TLibMngr(std::move(folder)) {
  // Scanned here, not in the base, so that this kind's ResolveFunctions is the one called.
  ScanFolder();
}

std::unique_ptr<TLibFuncs> TDbLibList::ResolveFunctions(const TLibHandle& handle) const {
  auto funcs = std::make_unique<TDbLibFuncs>();
  funcs->GetHtmlRows = reinterpret_cast<TGetHtmlRowsFunc>(handle.Symbol("getHtmlRows"));
  funcs->CheckUser = reinterpret_cast<TCheckUserFunc>(handle.Symbol("checkUser"));
  funcs->GetRowData = reinterpret_cast<TGetRowDataFunc>(handle.Symbol("getRowData"));
  funcs->InterruptCalls = reinterpret_cast<TInterruptCallsFunc>(handle.Symbol("interruptCalls"));
  funcs->SetCharset = reinterpret_cast<TSetCharsetFunc>(handle.Symbol("setCharset"));
  funcs->GetCallCounts = reinterpret_cast<TGetCallCountsFunc>(handle.Symbol("getCallCounts"));
  funcs->GetLastOutcome = reinterpret_cast<TGetLastOutcomeFunc>(handle.Symbol("getLastOutcome"));
  funcs->GetTableInfo = reinterpret_cast<TGetTableInfoFunc>(handle.Symbol("getTableInfo"));
  return funcs;
}

const TDbLibFuncs* TDbLibList::GetDbFunctions(std::string_view Name) const {
  const TLibData* lib = FindLibrary(Name);
  // Only this list fills the records, always with a TDbLibFuncs.
  return lib ? static_cast<const TDbLibFuncs*>(lib->LibFuncs.get()) : nullptr;
}

void TDbLibList::InterruptCalls(bool on) const {
  for (const auto& item : Items()) {
    const auto* funcs = static_cast<const TDbLibFuncs*>(item->LibFuncs.get());
    if (funcs && funcs->InterruptCalls) funcs->InterruptCalls(on ? 1 : 0);
  }
}

void TDbLibList::SetCharset(const std::string& charset) const {
  for (const auto& item : Items()) {
    const auto* funcs = static_cast<const TDbLibFuncs*>(item->LibFuncs.get());
    if (funcs && funcs->SetCharset) funcs->SetCharset(charset.c_str());
  }
}

std::vector<TDbLibCalls> TDbLibList::CallCounts() const {
  std::vector<TDbLibCalls> counts;
  for (const auto& item : Items()) {
    const auto* funcs = static_cast<const TDbLibFuncs*>(item->LibFuncs.get());
    // A library hidden by an earlier one of the same name is never called: one series a name.
    if (!funcs || !funcs->GetCallCounts || FindLibrary(item->LibName) != item.get()) continue;
    TDbLibCalls c{item->LibName};
    funcs->GetCallCounts(&c.Calls, &c.Errors);
    counts.push_back(std::move(c));
  }
  return counts;
}

}  // namespace tessera
