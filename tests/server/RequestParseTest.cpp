// Tests of request target, parameter and credential decoding.
#include "http/RequestParse.h"

#include <gtest/gtest.h>

#include "http/HttpTypes.h"
#include "http/MimeTypes.h"

namespace tessera {
namespace {

TEST(SplitTarget, TakesPathQueryAndUriHostApart) {
  struct Case {
    const char* target;
    const char* document;
    const char* query;
    const char* host;
  } cases[] = {
      {"/a/b.html", "/a/b.html", "", ""},
      {"/a?x=1&y=2", "/a", "x=1&y=2", ""},
      {"/a?x=1#frag", "/a", "x=1", ""},
      {"/a#frag?x", "/a", "", ""},
      {"/%41%2e%2e/x", "/%41%2e%2e/x", "", ""},  // the path as sent: the dispatcher decodes it
      {"http://example.org:81/p/q?z", "/p/q", "z", "example.org:81"},
      {"http://user:pw@example.org/p", "/p", "", "example.org"},
      {"http://example.org", "/", "", "example.org"},
      {"http://example.org?q=1", "/", "q=1", "example.org"},
      {"/x?a=http://y/", "/x", "a=http://y/", ""},
  };
  for (const auto& c : cases) {
    TTarget t = SplitTarget(c.target);
    EXPECT_EQ(t.Document, c.document) << c.target;
    EXPECT_EQ(t.Query, c.query) << c.target;
    EXPECT_EQ(t.UriHost, c.host) << c.target;
  }
}

TEST(UrlDecode, DecodesPlusAndHexPairsOnly) {
  struct Case {
    const char* in;
    // A std::string, because "%00x" decodes to two bytes of which the first is NUL; a C string
    // would end there.
    std::string out;
  } cases[] = {
      {"a+b", "a b"},     {"%41%62", "Ab"},   {"%3b%3B", ";;"}, {"100%", "100%"},
      {"%4", "%4"},       {"%zz1", "%zz1"},   {"%00x", std::string("\0x", 2)},
      {"%E0%FF", "\xE0\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

// One pass only: "/%252e" becomes "/%2e", not "/.". Plus stays a plus, as it means a space only in
// parameters. An encoded slash is refused because decoding it would add a separator the client did
// not send as one. Dots and backslashes are decoded and accepted, so a true result may still hold
// ".." segments.
TEST(DecodeDocumentPath, DecodesHexPairsOnceAndRefusesSlashAndNul) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"/price%20list.html", true, "/price list.html"},
      {"/a+b", true, "/a+b"},
      {"/%D0%BA.html", true, "/\xD0\xBA.html"},
      {"/%2e%2E/x", true, "/../x"},
      {"/%252e", true, "/%2e"},
      {"/%5c..%5Cx", true, "/\\..\\x"},
      {"/100%", true, "/100%"},
      {"/%4", true, "/%4"},
      {"/%zz", true, "/%zz"},
      {"/%c0%af", true, "/\xC0\xAF"},
      {"/a%2fb", false, ""},
      {"/a%2Fb", false, ""},
      {"/a%00", false, ""},
      {"%2F", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeDocumentPath(c.in, out), c.ok) << c.in;
    // After a refusal the content of the output is not specified, so only the result is checked.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  // A NUL sent as it is would end the name where the file is opened ("/a.php" served for
  // "/a.php<NUL>.txt"): refused like an encoded one.
  std::string out;
  // The lengths are given because a view made from a plain literal would stop at the NUL: 6 bytes
  // of "/a.php", the NUL and 4 of ".txt" make 11.
  for (std::string_view in : {std::string_view("/a.php\0.txt", 11), std::string_view("\0", 1)})
    EXPECT_FALSE(DecodeDocumentPath(in, out)) << in.size();
}

// Splitting comes before decoding, so an encoded separator stays inside its value. The empty part
// between "&&" is dropped, while "f" without "=" is kept.
TEST(SplitParams, SplitsAtAmpersandAndDecodesEachPart) {
  TParamList list;
  SplitParams("a=1&b=x%3By&&c=d+e&f", list);
  EXPECT_EQ(list, (TParamList{"a=1", "b=x;y", "c=d e", "f"}));
  TParamList none;
  SplitParams("", none);
  EXPECT_TRUE(none.Empty());
}

// The CR LF is added only when both sides hold something. SplitParams treats it as a separator
// like "&", which lets the joined text be split back into the same parameters.
TEST(RawParamText, JoinsBodyAndQueryWithCrLf) {
  EXPECT_EQ(RawParamText("a=1", "b=2"), "a=1\r\nb=2");
  EXPECT_EQ(RawParamText("", "b=2"), "b=2");
  EXPECT_EQ(RawParamText("a=1", ""), "a=1");
  TParamList list;
  SplitParams(RawParamText("a=1", "b=2"), list);
  EXPECT_EQ(list, (TParamList{"a=1", "b=2"}));
  // A line break the client encoded is the value's own.
  TParamList values;
  // The bare line feed after the body and the joining CR LF follow each other here, and no empty
  // parameter comes out between them.
  SplitParams(RawParamText("c=3&d=0%0D%0Aor%201%3D1\n", "e=%0A"), values);
  EXPECT_EQ(values, (TParamList{"c=3", "d=0\r\nor 1=1", "e=\n"}));
}

// The body and the query stay apart byte for byte, whatever they hold, while the raw parameter
// text joins them for the pages.
TEST(SetRequestParams, KeepsBodyAndQueryApart) {
  // The strings carry their own length because a body may hold NUL: 7 bytes of JSON, CR LF and 2
  // binary bytes make 11. The parameters are split from the joined text, so a line break inside
  // the body divides it there too, though Body itself keeps every byte.
  struct Case {
    std::string body, query, raw;
    TParamList params;
  } cases[] = {
      {"a=1", "b=2", "a=1\r\nb=2", {"a=1", "b=2"}},
      {"", "b=2", "b=2", {"b=2"}},
      {"a=1", "", "a=1", {"a=1"}},
      // A body holding CR LF itself (JSON, a binary upload) is no query.
      {std::string("{\"a\":1}\r\n\0\xff", 11), "", std::string("{\"a\":1}\r\n\0\xff", 11),
       {"{\"a\":1}", std::string("\0\xff", 2)}},
      {"x\r\ny=1", "q=%0A", "x\r\ny=1\r\nq=%0A", {"x", "y=1", "q=\n"}},
  };
  for (const auto& c : cases) {
    TRequestRecord request;
    SetRequestParams(request, c.body, c.query);
    EXPECT_EQ(request.Body, c.body);
    EXPECT_EQ(request.Query, c.query);
    EXPECT_EQ(request.RawParams, c.raw);
    EXPECT_EQ(request.Params, c.params) << c.raw;
  }
}

// No header, or the scheme alone, counts as success with empty credentials; only another scheme
// gives false. Without a ":" the whole text is the user name.
TEST(ParseAuthorization, DecodesBasicAndRefusesOtherSchemes) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"", true, "", ""},
      {"Basic dXNlcjpwYTpzcw==", true, "user", "pa:ss"},  // split at the first ":"
      {"basic dXNlcg==", true, "user", ""},
      {"Basic", true, "", ""},
      {"Digest username=\"u\"", false, "", ""},
      {"Bearer abc", false, "", ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand to show that both are overwritten in every case, emptied even when the
    // scheme is refused.
    std::string user = "x", password = "y";
    EXPECT_EQ(ParseAuthorization(c.header, user, password), c.ok) << c.header;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(FormatReplyHead, WritesHeadersInOrderWithRealmAndCookie) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  THttpReply r;
  r.ContentText = "abc";
  EXPECT_EQ(FormatReplyHead(r, date),
            "HTTP/1.1 200 OK\r\nServer: Tessera 1.0\r\nDate: " + date + "\r\nContent-Type: text/html\r\n"
            "Content-Length: 3\r\nConnection: close\r\n\r\n");
  // A realm alone turns the reply into a 401 with a challenge; Status is not touched here.
  r.AuthRealm = "R";
  r.SessionCookie = "ID=1";
  EXPECT_EQ(FormatReplyHead(r, date),
            "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: ID=1\r\nServer: Tessera 1.0\r\nDate: " + date +
            "\r\nContent-Type: text/html\r\nContent-Length: 3\r\nWWW-Authenticate: Basic "
            "realm=\"R\"\r\nConnection: close\r\n\r\n");
  // With nothing to send and no length set, the header is left out, and the closing connection
  // marks the end. Setting the length to 0 states it explicitly.
  THttpReply empty;
  EXPECT_EQ(FormatReplyHead(empty, date).find("Content-Length"), std::string::npos);
  empty.ContentLength = 0;
  EXPECT_NE(FormatReplyHead(empty, date).find("Content-Length: 0\r\n"), std::string::npos);
}

// On a connection that stays open the client can't take its closing as the end of the body, so
// even an empty reply says "Content-Length: 0". A 304 never has a body and carries neither a
// length nor a type.
TEST(FormatReplyHead, KeptAliveRepliesAlwaysStateTheirLengthAndExtraHeadersFollowIt) {
  THttpReply empty;
  empty.Headers = {{"Retry-After", "5"}};
  std::string head = FormatReplyHead(empty, "D", true);
  EXPECT_NE(head.find("Content-Length: 0\r\nRetry-After: 5\r\nConnection: keep-alive\r\n\r\n"),
            std::string::npos) << head;
  THttpReply notModified;
  notModified.Status = 304;
  head = FormatReplyHead(notModified, "D", true);
  EXPECT_EQ(head.find("Content-"), std::string::npos) << head;
}

TEST(MimeTable, LooksExtensionsUpIgnoringCase) {
  TMimeTable mime;
  // One line may list several extensions for a type, as for html and htm, and lines starting with
  // "#" are skipped.
  mime.LoadText("# comment\nimage/png png\ntext/css css\ntext/html html htm\n");
  EXPECT_EQ(mime.GetMimeType("/w/a.PNG"), "image/png");
  EXPECT_EQ(mime.GetMimeType("/w/a.htm"), "text/html");
  EXPECT_EQ(mime.GetMimeType("/w/a.xyz"), "application/octet-stream");
  // The dot belongs to the folder, so the name has no extension and gets the default type.
  EXPECT_EQ(mime.GetMimeType("/w.png/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace tessera
