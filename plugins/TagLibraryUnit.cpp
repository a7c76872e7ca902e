// The tag library list: resolves parseTag.
#include "plugins/TagLibraryUnit.h"

namespace tessera {

// The scan runs here rather than in the base constructor, because virtual calls made while
// TLibMngr is constructed would not reach this class's ResolveFunctions.
TTagLibList::TTagLibList(std::string folder) : TLibMngr(std::move(folder)) { ScanFolder(); }

std::unique_ptr<TLibFuncs> TTagLibList::ResolveFunctions(const TLibHandle& handle) const {
  auto funcs = std::make_unique<TTagLibFuncs>();
  funcs->ParseTag = reinterpret_cast<TParseTagFunc>(handle.Symbol("parseTag"));
  return funcs;
}

}  // namespace tessera
