// The access log's line format: what log tools read, one line per answered request.
#pragma once

#include <string>

#include "http/HttpServer.h"

namespace tessera {

// The combined log format (client address, user, local time, request line, status, body bytes,
// referrer, user agent) followed by the time taken in microseconds. Quoted fields have '"', '\'
// and control bytes escaped, so that no client can forge or break a line; an empty field is "-".
std::string FormatAccessLine(const THttpExchangeRecord& record);

}  // namespace tessera
