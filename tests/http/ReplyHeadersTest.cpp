#include "http/ReplyHeaders.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

TEST(ReplyHeaders, FilesDocumentsTlsAndTheOperatorsLines) {
  const TReplyHeaderRules rules(31536000, {"Content-Security-Policy: default-src 'self'", "X-Frame-Options: DENY",
                                           "no colon", ": empty name", "Bad Name: x"});
  THttpReply file;
  file.Sent = true;
  // The operator's lines go on every reply, files too.
  EXPECT_EQ(rules.LinesFor(file, false),
            "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'\r\nX-Frame-Options: DENY\r\n");
  THttpReply page;
  EXPECT_EQ(rules.LinesFor(page, false),
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Referrer-Policy: strict-origin-when-cross-origin\r\nContent-Security-Policy: default-src 'self'\r\n");
  EXPECT_EQ(rules.LinesFor(page, true),
            "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
            "Referrer-Policy: strict-origin-when-cross-origin\r\nStrict-Transport-Security: max-age=31536000\r\n"
            "Content-Security-Policy: default-src 'self'\r\n");
  // A program's own line of the same name wins.
  page.Headers = {{"x-frame-options", "ALLOWALL"}, {"Content-Security-Policy", "none"}};
  EXPECT_EQ(rules.LinesFor(page, false),
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: strict-origin-when-cross-origin\r\n");
  // HSTS off by default, and never without TLS.
  const TReplyHeaderRules plain;
  EXPECT_EQ(plain.LinesFor(file, true), "X-Content-Type-Options: nosniff\r\n");
  EXPECT_EQ(TReplyHeaderRules(60).LinesFor(file, false), "X-Content-Type-Options: nosniff\r\n");
  // The lines go into the head after the reply's own.
  THttpReply reply;
  reply.ContentText = "x";
  const std::string head = FormatReplyHead(reply, "D", false, plain.LinesFor(reply, false));
  EXPECT_NE(head.find("Content-Length: 1\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: SAMEORIGIN\r\n"
                      "Referrer-Policy: strict-origin-when-cross-origin\r\nConnection: close\r\n\r\n"),
            std::string::npos) << head;
}

}  // namespace
}  // namespace tessera
