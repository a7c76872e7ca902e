// HTTP/2 on a connection that an HTTP/1.1 connection hands over: after a TLS handshake that
// chose "h2", or on plain TCP when the client began with the HTTP/2 preface. Internal to the
// HTTP layer.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/Connection.h"

namespace tessera::http_detail {

// Runs HTTP/2 on the TLS stream whose handshake is done (`tls` is the context it was made with).
void BeginHttp2(std::shared_ptr<TShared> shared, boost::beast::ssl_stream<tcp::socket> stream,
                std::shared_ptr<asio::ssl::context> tls, std::string address, std::uint16_t port);
// Runs HTTP/2 on a plain TCP connection; `received` are the bytes read already (the preface
// and what followed it).
void BeginHttp2(std::shared_ptr<TShared> shared, tcp::socket socket, std::string address, std::uint16_t port,
                std::string received);

}  // namespace tessera::http_detail
