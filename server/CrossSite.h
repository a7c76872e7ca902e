// Refuses requests that change data when the browser says they come from another site: a page
// of another origin cannot make a visitor's browser, which sends the visitor's credentials and
// cookies by itself, post a form or follow a record page's IsExec link. Requests that carry
// neither Sec-Fetch-Site nor Origin (programs, scripts, old browsers) pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser/RequestRecord.h"

namespace tessera {

// The origins besides the request's own that may send such requests (Http_TrustedOrigins:
// "scheme://host[:port]" items separated by commas or blanks), compared without letter case and
// without a default port.
std::vector<std::string> ParseTrustedOrigins(std::string_view list);

// Whether the request changes data: POST, PUT, PATCH or DELETE, or IsExec=1 for a record entry
// page (`recordPage`).
bool ChangesData(const TRequestRecord& request, bool recordPage);

// Called for a request that changes data: why it is refused as cross-site, or empty when it
// passes. "Sec-Fetch-Site" same-origin or none passes; same-site and cross-site pass only with an
// Origin among `trusted`. Without it, an "Origin" passes when it names the request's own scheme,
// host and port (the host and scheme a trusted proxy forwarded, else the Host header and the
// connection's) or one of `trusted`.
std::string CrossSiteRefusal(const TRequestRecord& request, const std::vector<std::string>& trusted);

}  // namespace tessera
