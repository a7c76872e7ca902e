/*
 * Checks how a request sent from another site is told apart and refused. One function decides
 * whether a request changes data at all, the other whether its headers show a foreign origin; the
 * latter returns the reason as text, and an empty text lets the request pass. The requests are
 * built in memory from a method, headers, a host and a TLS flag, and the list of partner origins
 * is parsed once and shared by the table of cases.
 */
#include "server/CrossSite.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TRequestRecord Request(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                       std::string host = "shop.example:8079", bool secure = false) {
  TRequestRecord r;
  r.Method = std::move(method);
  r.Host = std::move(host);
  r.Secure = secure;
  r.Headers = std::move(headers);
  return r;
}

TEST(CrossSite, WhatChangesData) {
  for (const char* method : {"POST", "put", "PATCH", "DELETE"}) EXPECT_TRUE(ChangesData(Request(method, {}), false));
  EXPECT_FALSE(ChangesData(Request("GET", {}), false));
  TRequestRecord exec = Request("GET", {});
  // A GET counts as a change through the IsExec=1 parameter, and only when the second argument is
  // true.
  exec.Params = {"A_MODE=del", "IsExec=1"};
  EXPECT_TRUE(ChangesData(exec, true));
  EXPECT_FALSE(ChangesData(exec, false));  // only a record entry page runs IsExec
  exec.Params = {"IsExec=0"};
  EXPECT_FALSE(ChangesData(exec, true));
}

TEST(CrossSite, TheBrowsersWordDecides) {
  const auto trusted = ParseTrustedOrigins("https://partner.example, http://Other.Example:80;;https://x:443/");
  EXPECT_EQ(trusted, (std::vector<std::string>{"https://partner.example", "http://other.example", "https://x"}));
  struct TCase {
    std::vector<std::pair<std::string, std::string>> Headers;
    bool Refused;
  };
  const TCase cases[] = {
      {{}, false},  // neither header: a program, not a browser
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},  // typed into the address bar
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"sec-fetch-site", "Cross-Site"}, {"Origin", "https://evil.example"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://www.shop.example:8079"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://partner.example"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://other.example"}}, false},
      {{{"Origin", "http://shop.example:8079"}}, false},
      {{{"Origin", "HTTP://SHOP.EXAMPLE:8079"}}, false},
      {{{"Origin", "https://shop.example:8079"}}, true},  // another scheme
      {{{"Origin", "http://shop.example:8080"}}, true},   // another port
      {{{"Origin", "http://shop.example"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "https://partner.example"}}, false},
  };
  for (const TCase& c : cases) {
    const std::string why = CrossSiteRefusal(Request("POST", c.Headers), trusted);
    EXPECT_EQ(!why.empty(), c.Refused) << (c.Headers.empty() ? "" : c.Headers.back().second) << ": " << why;
  }
  // Default ports, TLS, and the host a trusted proxy forwarded.
  EXPECT_TRUE(CrossSiteRefusal(Request("POST", {{"Origin", "http://shop.example"}}, "shop.example:80"), {}).empty());
  EXPECT_TRUE(CrossSiteRefusal(Request("POST", {{"Origin", "https://shop.example"}}, "shop.example", true), {}).empty());
  // Behind a proxy, Host is the inner address and does not match the public origin the browser
  // names, so the request is refused until ForwardedHost supplies the public name.
  TRequestRecord proxied = Request("POST", {{"Origin", "https://www.shop.example"}}, "10.0.0.5:8079", true);
  EXPECT_FALSE(CrossSiteRefusal(proxied, {}).empty());
  proxied.ForwardedHost = "www.shop.example";
  EXPECT_TRUE(CrossSiteRefusal(proxied, {}).empty());
}

}  // namespace
}  // namespace tessera
