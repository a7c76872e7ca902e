// The data library list: resolves the data exports and finds a library's table by name.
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
  return funcs;
}

const TDbLibFuncs* TDbLibList::GetDbFunctions(std::string_view Name) const {
  const TLibData* lib = FindLibrary(Name);
  // Only this list fills the records, always with a TDbLibFuncs.
  return lib ? static_cast<const TDbLibFuncs*>(lib->LibFuncs.get()) : nullptr;
}

}  // namespace tessera
