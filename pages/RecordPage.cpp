// Record entry pages. The dialog itself needs the description files and the data libraries;
// until those arrive the page is empty.
#include "pages/RecordPage.h"

namespace tessera {

std::string BuildRecordPage(const std::string&, const std::string&, const TParamList&,
                            const TDbLibList*) {
  return {};
}

}  // namespace tessera
