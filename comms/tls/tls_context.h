#pragma once

// The TLS client set-up that every connection of the agent uses (HTTPS client and WebSocket
// channel): TLS 1.2 or later, peer verification against OpenSSL's default verify paths
// (SSL_CERT_FILE / SSL_CERT_DIR when set) and the host's CA files, a logging verification
// callback, and per connection the server name that the certificate must carry.

#include <boost/system/error_code.hpp>

#include <string>

// Forward declarations keep asio's and OpenSSL's SSL headers out of the callers.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl
struct ssl_st;
struct x509_store_ctx_st;

namespace Agent::Comms {

// Configures a TLS client context made by the caller. Only the failure to load the default verify
// paths is reported; missing CA files are not.
[[nodiscard]] boost::system::error_code initTlsContext(boost::asio::ssl::context& context);

// The verification callback: logs the subject and issuer of each certificate the chain check looks
// at, and each error; returns `preverified` unchanged. Runs on the handshaking thread.
bool verifyCertificate(bool preverified, x509_store_ctx_st* store);

// Makes the handshake of `ssl` accept only a certificate issued for `host` (a DNS name, or an
// address literal matched against the certificate's IP entries). False when it cannot be set.
[[nodiscard]] bool requireServerName(ssl_st* ssl, const std::string& host);

// Names `host` in the TLS server name indication. Address literals are not sent (the extension
// carries names only); that counts as success.
[[nodiscard]] bool setServerNameIndication(ssl_st* ssl, const std::string& host);

}  // namespace Agent::Comms
