// Building the TLS context from the PEM files under cert/: the intermediate profile of current
// server guidance, and session tickets whose keys are rotated.
#include "http/Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace tessera {

namespace {

// TLS 1.2 suites with forward secrecy and an AEAD cipher only; TLS 1.3 keeps its defaults.
constexpr const char* Tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
// Key exchange groups for TLS 1.2 and 1.3 alike, as a colon-separated list in order of preference.
constexpr const char* Groups = "X25519:prime256v1:secp384r1";

// The session ticket keys of one context: a new key every period; tickets of the previous key
// are still accepted (and renewed), older ones mean a full handshake.
struct TTicketKeys {
  struct TKey {
    // Travels unencrypted in each ticket, so that TicketCallback can tell which key sealed it. Its
    // 16 bytes are the length OpenSSL reserves for a key name.
    unsigned char Name[16];
    unsigned char Aes[32];
    unsigned char Mac[32];
    // On the steady clock, so that setting the system time neither hastens nor delays a rotation.
    std::chrono::steady_clock::time_point Made;
  };
  static constexpr auto Period = std::chrono::hours(12);
  // Held by TicketCallback for its whole run, since handshakes on several threads may share one
  // context's keys.
  std::mutex Lock;
  TKey Current{}, Previous{};
  bool HasPrevious = false;

  TTicketKeys() { Make(Current); }
  static void Make(TKey& key) {
    RAND_bytes(key.Name, sizeof key.Name);
    RAND_bytes(key.Aes, sizeof key.Aes);
    RAND_bytes(key.Mac, sizeof key.Mac);
    key.Made = std::chrono::steady_clock::now();
  }
  // Runs only while a ticket is being issued, with Lock held. A ticket issued 13 hours after Made
  // moves the current key to Previous and is sealed with a fresh one; one issued after 11 hours
  // still uses the old key.
  void RotateIfDue() {
    if (std::chrono::steady_clock::now() - Current.Made < Period) return;
    // Copied before Make overwrites Current, or the tickets already handed out could no longer be
    // opened.
    Previous = Current;
    HasPrevious = true;
    Make(Current);
  }
};

// The slot where each context keeps its TTicketKeys. It is registered once for the process, on the
// first call, and its free function deletes the keys when their context goes.
int TicketIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        std::unique_ptr<TTicketKeys> owned(static_cast<TTicketKeys*>(data));
      });
  return index;
}

// OpenSSL calls this to seal a new ticket (encrypt is 1) or to open one a client returned (0). The
// result steers the handshake: 1 goes on, 2 goes on and renews the ticket, 0 ignores the ticket,
// and a negative value is an error.
int TicketCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int encrypt) {
  auto* keys = static_cast<TTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TicketIndex()));
  if (!keys) return -1;
  std::lock_guard<std::mutex> guard(keys->Lock);
  // Readies both contexts OpenSSL passed in: the MAC with the key's Mac half and the cipher with
  // its Aes half. When opening a ticket, iv already holds the value read from it.
  auto useKey = [&](const TTicketKeys::TKey& key, bool enc) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(mac, key.Mac, sizeof key.Mac, params) != 1) return false;
    return (enc ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Aes, iv)
                : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Aes, iv)) == 1;
  };
  if (encrypt) {
    keys->RotateIfDue();
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    std::memcpy(name, keys->Current.Name, sizeof keys->Current.Name);
    return useKey(keys->Current, true) ? 1 : -1;
  }
  if (std::memcmp(name, keys->Current.Name, sizeof keys->Current.Name) == 0)
    return useKey(keys->Current, false) ? 1 : -1;
  if (keys->HasPrevious && std::memcmp(name, keys->Previous.Name, sizeof keys->Previous.Name) == 0)
    return useKey(keys->Previous, false) ? 2 : -1;  // good, but issue a ticket of the new key
  return 0;  // unknown key: a full handshake
}

// The client's offer is a list of length-prefixed names; ours are taken in our order.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
  // The outer loop runs over our names, so our order decides: for a client that lists http/1.1
  // first and h2 second, the first round skips 9 bytes (length 8 and the name) and picks h2.
  for (std::string_view ours : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int at = 0; at < inLength;) {
      const unsigned int size = in[at];
      // A name that would run past the end of the list stops the scan. The 3 bytes of a lone h2
      // entry just fit: 0 + 1 + 2 is not above 3.
      if (at + 1 + size > inLength) break;
      if (std::string_view(reinterpret_cast<const char*>(in + at + 1), size) == ours) {
        *out = in + at + 1;
        *outLength = static_cast<unsigned char>(size);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + size;
    }
  }
  // The handshake goes on without a chosen protocol instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

void OfferHttp2(boost::asio::ssl::context& context) {
  SSL_CTX_set_alpn_select_cb(context.native_handle(), SelectProtocol, nullptr);
}

bool ChoseHttp2(void* ssl) {
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl), &name, &size);
  // Without a choice size stays 0, and the length test keeps the null name from being read.
  return size == 2 && name[0] == 'h' && name[1] == '2';
}

TTlsFiles TTlsFiles::InFolder(const std::string& programFolder) {
  // The path join adds a separator only where programFolder does not end in one.
  std::string cert = (std::filesystem::path(programFolder) / "cert").string();
  return {cert + "/CAcert.pem", cert + "/WSScert.pem", cert + "/WSSkey.pem"};
}

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TTlsFiles& files,
                                                          const std::string& passPhrase) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::single_dh_use |
                   ssl::context::no_compression);
  // The client's order of suites stands: every suite offered is a sound one.
  SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(native, Tls12Ciphers) != 1 || SSL_CTX_set1_groups_list(native, Groups) != 1)
    throw ETlsError("The TLS library does not offer the required cipher suites");
  // Lets OpenSSL pick the Diffie-Hellman parameters that the DHE suites need.
  SSL_CTX_set_dh_auto(native, 1);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  // In seconds: 86400, a day, which is twice the ticket key period.
  SSL_CTX_set_timeout(native, 24 * 60 * 60);
  // The unique_ptr owns the keys until the context has accepted them, so the throw below frees
  // them.
  auto keys = std::make_unique<TTicketKeys>();
  if (SSL_CTX_set_ex_data(native, TicketIndex(), keys.get()) != 1)
    throw ETlsError("Cannot set up TLS session tickets");
  keys.release();  // the context frees it
  SSL_CTX_set_tlsext_ticket_key_evp_cb(native, TicketCallback);
  ctx->set_verify_mode(ssl::verify_none);
  // Set before the private key is loaded, which is when the phrase is asked for. The lambda holds
  // its own copy, as the context outlives this call.
  ctx->set_password_callback(
      [passPhrase](std::size_t, ssl::context::password_purpose) { return passPhrase; });
  // Checks that the file exists, then runs the loader with an error code instead of an exception,
  // so that both failures become an ETlsError with the file's role and path.
  auto use = [&](const std::string& file, const char* what, auto&& load) {
    if (!std::filesystem::is_regular_file(file))
      throw ETlsError(std::string(what) + " file " + file + " not found");
    boost::system::error_code ec;
    load(ec);
    if (ec) throw ETlsError(std::string(what) + " file " + file + ": " + ec.message());
  };
  use(files.RootCertificate, "Root certificate", [&](auto& ec) { ctx->load_verify_file(files.RootCertificate, ec); });
  use(files.Certificate, "Certificate", [&](auto& ec) { ctx->use_certificate_chain_file(files.Certificate, ec); });
  use(files.PrivateKey, "Private key", [&](auto& ec) { ctx->use_private_key_file(files.PrivateKey, ssl::context::pem, ec); });
  if (SSL_CTX_check_private_key(native) != 1)
    throw ETlsError("Private key file " + files.PrivateKey + " does not match the certificate");
  return ctx;
}

}  // namespace tessera
