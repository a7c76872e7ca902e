// Header lookup of the request record.
#include "parser/RequestRecord.h"

#include "parser/ParserData.h"

namespace tessera {

std::string TRequestRecord::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers)
    if (SameAscii(key, name)) return value;
  return {};
}

const TRequestRecord& TRequestRecord::None() {
  static const TRequestRecord none;
  return none;
}

}  // namespace tessera
