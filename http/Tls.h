// The TLS set-up of the listening server: its files, protocol versions and key pass phrase.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tessera {

// A TLS file is missing or unusable; the start of the server fails with it.
class ETlsError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The three files under the program folder, the pass phrase of the key and where status
// texts go.
struct TTlsFiles {
  std::string RootCertificate;  // <ProgramFolder>cert/CAcert.pem
  std::string Certificate;      // <ProgramFolder>cert/WSScert.pem
  std::string PrivateKey;       // <ProgramFolder>cert/WSSkey.pem
  static TTlsFiles InFolder(const std::string& programFolder);
};

// Builds the server's TLS context: TLS 1.2 with forward-secret AEAD suites only and TLS 1.3,
// the client's suite order, rotated session ticket keys, no client certificate asked for, the
// key opened with `passPhrase`. Throws ETlsError naming the file that failed.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsFiles& files,
                                                          const std::string& passPhrase);

// Makes the context's handshakes choose HTTP/2 ("h2") when the client offers it, else
// "http/1.1"; a client that offers neither goes on without a choice (HTTP/1.1). Called when the
// server starts with HTTP/2 on, for each context it is given.
void OfferHttp2(boost::asio::ssl::context& context);

// True when the handshake of `ssl` (an SSL*) chose "h2".
bool ChoseHttp2(void* ssl);

}  // namespace tessera
