// The page window test in 16-bit arithmetic.
#include "dbgate/CommonLibDb.h"

namespace tessera::dbgate {

int RowInPage(std::uint16_t Row, std::uint16_t Page, std::uint16_t PageSize) {
  if (PageSize == 0) return 0;
  const auto first = static_cast<std::uint16_t>(Page * PageSize + 1);
  const auto last = static_cast<std::uint16_t>(first + PageSize - 1);
  if (Row > last) return 1;
  if (Row < first) return -1;
  return 0;
}

}  // namespace tessera::dbgate
