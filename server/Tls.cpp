// Building the TLS context from the PEM files under cert/.
#include "server/Tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "server/CommonData.h"

namespace tessera {

// Only builds the three paths; whether the files exist is tested in MakeTlsContext.
TTlsFiles TTlsFiles::InFolder(const std::string& programFolder) {
  std::string cert = JoinFolder(programFolder, "cert");
  return {cert + "/CAcert.pem", cert + "/WSScert.pem", cert + "/WSSkey.pem"};
}

// Throws ETlsError for a missing or unusable file, so a caller never receives a half-filled
// context.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsFiles& files,
                                                          const std::string& passPhrase) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use);
  // Clients are not asked for a certificate.
  ctx->set_verify_mode(ssl::verify_none);
  // Must be set before the private key is loaded, since loading an encrypted key calls it. The
  // pass phrase is captured by copy because the callback stays with the context after this
  // function returns.
  ctx->set_password_callback(
      [passPhrase](std::size_t, ssl::context::password_purpose) { return passPhrase; });
  // Tests for the file first to give a plain "not found", then turns a loading error into an
  // ETlsError naming the file.
  auto use = [&](const std::string& file, const char* what, auto&& load) {
    if (!FileExists(file)) throw ETlsError(std::string(what) + " file " + file + " not found");
    boost::system::error_code ec;
    load(ec);
    if (ec) throw ETlsError(std::string(what) + " file " + file + ": " + ec.message());
  };
  use(files.RootCertificate, "Root certificate", [&](auto& ec) { ctx->load_verify_file(files.RootCertificate, ec); });
  use(files.Certificate, "Certificate", [&](auto& ec) { ctx->use_certificate_chain_file(files.Certificate, ec); });
  use(files.PrivateKey, "Private key", [&](auto& ec) { ctx->use_private_key_file(files.PrivateKey, ssl::context::pem, ec); });
  // Each file can load well on its own and still not belong to the other.
  if (SSL_CTX_check_private_key(native) != 1)
    throw ETlsError("Private key file " + files.PrivateKey + " does not match the certificate");
  return ctx;
}

}  // namespace tessera
