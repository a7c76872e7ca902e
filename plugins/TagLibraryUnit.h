// The list of tag libraries ("lib-tag"): their parseTag.
#pragma once

#include "plugins/LibManager.h"
#include "plugins/TesseraPlugin.h"

namespace tessera {

// A tag library's entry point; null when the library does not export it.
struct TTagLibFuncs : TLibFuncs {
  TParseTagFunc ParseTag = nullptr;
};

class TTagLibList : public TLibMngr {
 public:
  // Called at start-up: loads every tag library of `folder`.
  explicit TTagLibList(std::string folder);
  std::unique_ptr<TLibFuncs> ResolveFunctions(const TLibHandle& handle) const override;
};

}  // namespace tessera
