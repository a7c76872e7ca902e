// The page window shared by the data library's row engine.
#pragma once

#include <cstdint>

namespace tessera::dbgate {

// Called for every fetched row: -1 when row `Row` (from 1) lies before the window of `PageSize`
// rows at page `Page` (from 0), 0 inside (always when PageSize is 0), 1 after it. All in 16-bit
// unsigned arithmetic, as the interface passes the numbers.
int RowInPage(std::uint16_t Row, std::uint16_t Page, std::uint16_t PageSize);

}  // namespace tessera::dbgate
