// Tests of the client origin behind trusted proxies: ranges, header parsing, the right-most
// untrusted hop, and the secure flag.
#include "http/ClientOrigin.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(TrustedProxies, AddressesAndRangesOfBothFamilies) {
  TTrustedProxies t;
  ASSERT_TRUE(t.Parse("127.0.0.1, 10.0.0.0/8;fd00::/8  ::1 192.168.7.9/24"));
  struct Row {
    const char* Address;
    bool Trusted;
  } rows[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},     {"10.200.3.4", true},
      {"11.0.0.1", false},       {"::ffff:10.1.1.1", true},  // IPv4-mapped is the IPv4 address
      {"fd12:3456::1", true},    {"fe80::1", false},       {"::1", true},
      {"192.168.7.200", true},   {"192.168.8.1", false},   {"not an address", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(t.Contains(r.Address), r.Trusted) << r.Address;

  std::string bad;
  // Prefixes one past 32 and 128 bits, a host name, an empty prefix and one that is no number each
  // make the whole list fail.
  for (const char* list : {"10.0.0.0/33", "::/129", "host.example", "10.0.0.1/", "1.2.3.4/x"}) {
    EXPECT_FALSE(t.Parse(list, &bad)) << list;
    EXPECT_FALSE(bad.empty());
  }
  // An empty list is valid, and nothing of the ranges parsed at the top may remain after it.
  EXPECT_TRUE(t.Parse(""));
  EXPECT_TRUE(t.Empty());
}

TEST(ForwardHeaders, HopsFromEitherHeader) {
  auto xff = ParseXForwardedFor({"203.0.113.7, 198.51.100.2:8080", " [2001:db8::5]:443 ,2001:db8::6", ""});
  // Hops run on across header lines in order, two from each of the first two; the empty third line
  // adds none.
  ASSERT_EQ(xff.size(), 4u);
  EXPECT_EQ(xff[0].For, "203.0.113.7");
  EXPECT_EQ(xff[1].For, "198.51.100.2");
  EXPECT_EQ(xff[1].Port, 8080);
  EXPECT_EQ(xff[2].For, "2001:db8::5");
  EXPECT_EQ(xff[2].Port, 443);
  // Without brackets the last group of an IPv6 address is not taken for a port.
  EXPECT_EQ(xff[3].For, "2001:db8::6");

  auto fwd = ParseForwarded({"for=192.0.2.60;proto=https;by=203.0.113.43, For=\"[2001:db8:cafe::17]:4711\"",
                             "for=unknown;proto=http, proto=https; host=\"a,b\""});
  // The comma inside the quoted host does not split its element; if it did, there would be five.
  ASSERT_EQ(fwd.size(), 4u);
  EXPECT_EQ(fwd[0].For, "192.0.2.60");
  EXPECT_EQ(fwd[0].Proto, "https");
  EXPECT_EQ(fwd[1].For, "2001:db8:cafe::17");
  EXPECT_EQ(fwd[1].Port, 4711);
  EXPECT_EQ(fwd[2].For, "unknown");
  EXPECT_EQ(fwd[3].For, "");  // an element without "for"
}

TEST(ClientOrigin, RightMostUntrustedHopFromTrustedPeersOnly) {
  TTrustedProxies t;
  ASSERT_TRUE(t.Parse("127.0.0.1 10.0.0.0/8"));
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* Name;
    std::string Peer;
    bool Tls;
    H Headers;
    std::string Address;
    // 5000 is the peer's own port, expected when the peer is the answer; a hop taken from a header
    // has the port written there, or 0 if none was.
    std::uint16_t Port;
    // From a trusted peer a stated proto overrides Tls in both directions; without one, Tls
    // decides.
    bool Secure;
  } rows[] = {
      {"untrusted peer: headers ignored", "192.0.2.1", false,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "https"}}, "192.0.2.1", 5000, false},
      {"trusted peer, one hop", "127.0.0.1", false, {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9", 0, false},
      {"a forged left part is skipped", "127.0.0.1", false,
       {{"X-Forwarded-For", "1.1.1.1, 203.0.113.9, 10.1.2.3"}}, "203.0.113.9", 0, false},
      {"several header lines in order", "127.0.0.1", false,
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}}, "203.0.113.9", 0, false},
      {"all hops trusted: the left-most", "127.0.0.1", false, {{"X-Forwarded-For", "10.0.0.7, 10.0.0.5"}},
       "10.0.0.7", 0, false},
      {"a hop that is no address: the peer", "127.0.0.1", false,
       {{"X-Forwarded-For", "203.0.113.9, garbage"}}, "127.0.0.1", 5000, false},
      {"no header: the peer", "127.0.0.1", false, {}, "127.0.0.1", 5000, false},
      {"proto https marks secure", "127.0.0.1", false,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "HTTPS"}}, "203.0.113.9", 0, true},
      {"proto http over a TLS hop", "127.0.0.1", true,
       {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-Proto", "http"}}, "203.0.113.9", 0, false},
      {"TLS without proto", "127.0.0.1", true, {{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9", 0, true},
      {"Forwarded when there is no X-Forwarded-For", "127.0.0.1", false,
       {{"Forwarded", "for=\"[2001:db8::1]:4711\";proto=https, for=10.0.0.2"}}, "2001:db8::1", 4711, true},
      {"X-Forwarded-For wins over Forwarded", "127.0.0.1", false,
       {{"Forwarded", "for=198.51.100.1"}, {"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9", 0, false},
      {"a mapped address is written as IPv4", "127.0.0.1", false, {{"X-Forwarded-For", "::ffff:203.0.113.9"}},
       "203.0.113.9", 0, false},
  };
  for (const Row& r : rows) {
    TClientOrigin o = ResolveClientOrigin(t, r.Peer, 5000, r.Tls, r.Headers);
    EXPECT_EQ(o.Address, r.Address) << r.Name;
    EXPECT_EQ(o.Port, r.Port) << r.Name;
    EXPECT_EQ(o.Secure, r.Secure) << r.Name;
  }
  // Nothing trusted: even loopback's headers are ignored, and TLS alone says secure.
  TClientOrigin o = ResolveClientOrigin(TTrustedProxies{}, "127.0.0.1", 1, true, {{"X-Forwarded-For", "1.2.3.4"}});
  EXPECT_EQ(o.Address, "127.0.0.1");
  EXPECT_TRUE(o.Secure);
}

}  // namespace
}  // namespace tessera
