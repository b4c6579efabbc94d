/*
 * Sets up TLS for the agent's client connections. initTlsContext configures a caller-made context:
 * protocol floor, peer verification, trust stores and a callback that passes every chain check to
 * verifyCertificate, which only logs and keeps OpenSSL's verdict. Per connection,
 * setServerNameIndication and requireServerName are applied to the SSL handle before the
 * handshake. Both treat IPv4 and IPv6 literals apart from names, via isAddressLiteral.
 */
#include "comms/tls/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "core/logging/log.h"
#include "shared/string_utils.h"

namespace Agent::Comms {

namespace {

constexpr LogSite kLog{LogComponent::Http, 0xed3a};

constexpr const char* kCertificateDirectory = "/etc/ssl/certs";
constexpr const char* kCaBundleFiles[] = {"/etc/ssl/certs/ca-bundle.crt",
                                          "/etc/ssl/certs/ca-certificates.crt"};

// The one-line name form is cut to this many characters.
constexpr int kNameBufferSize = 511;

bool isAddressLiteral(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

boost::system::error_code initTlsContext(boost::asio::ssl::context& context) {
    namespace ssl = boost::asio::ssl;
    SSL_CTX* native = context.native_handle();
    // SSL_OP_ALL enables OpenSSL's interoperability workarounds; SSLv3 is excluded here as well as
    // by the version floor below.
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_SSLv3);
    // Protocol versions before TLS 1.2 have known weaknesses; the service speaks 1.2 and 1.3.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);

    boost::system::error_code error;
    // With verify_peer, a chain that fails verification aborts the client handshake unless the
    // callback overrides it, which verifyCertificate never does.
    context.set_verify_mode(ssl::verify_peer, error);
    if (error) {
        return error;
    }
    // Returning here leaves the extra CA files unloaded and no callback installed.
    context.set_default_verify_paths(error);
    if (error) {
        return error;
    }
    // Errors from the directory and bundles are discarded, so a host with only one of the two
    // bundle files still configures.
    boost::system::error_code ignored;
    context.add_verify_path(kCertificateDirectory, ignored);
    for (const char* file : kCaBundleFiles) {
        context.load_verify_file(file, ignored);
    }
    // A missing bundle leaves its error in the thread's queue, where a later TLS call would find
    // it.
    ::ERR_clear_error();

    // The lambda's bool decides whether verification goes on; it is always the library's own
    // preverified value.
    context.set_verify_callback(
        [](bool preverified, ssl::verify_context& store) {
            return verifyCertificate(preverified, store.native_handle());
        },
        error);
    // Code 0 only when verify mode, default paths and callback were all set.
    return error;
}

bool verifyCertificate(bool preverified, x509_store_ctx_st* store) {
    const int error = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // Empty-initialised so that a missing current certificate logs empty names; X509_NAME_oneline
    // keeps a terminating NUL within the buffer size.
    char subject[kNameBufferSize] = "";
    char issuer[kNameBufferSize] = "";
    if (certificate != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(certificate), subject, kNameBufferSize);
        X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, kNameBufferSize);
    }
    // The names are the server's own text; OpenSSL escapes some bytes but not all.
    OMBREL_LOG('D', kLog, "{:02d} {:x}:60 Subject: {} Issuer: {}",
               escapeForLog(subject, sizeof(subject)), escapeForLog(issuer, sizeof(issuer)));
    if (error != X509_V_OK) {
        OMBREL_LOG('E', kLog, "{:02d} {:x}:64 {} {}", X509_verify_cert_error_string(error), depth);
    }
    // Logging never changes the outcome: a certificate OpenSSL rejected stays rejected.
    return preverified;
}

bool requireServerName(ssl_st* ssl, const std::string& host) {
    // An empty host fails the requirement; onTcpPreInit then closes the raw socket rather than
    // handshake without a name check.
    if (host.empty()) {
        return false;
    }
    if (isAddressLiteral(host)) {
        // The text is parsed as an address and matched against the certificate's IP entries, not
        // its DNS names.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    // Wildcards must cover a whole label: "*.example.com" may match, "w*.example.com" may not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

bool setServerNameIndication(ssl_st* ssl, const std::string& host) {
    if (isAddressLiteral(host)) {
        return true;
    }
    // Returns 1 when the name is stored for the ClientHello.
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

}  // namespace Agent::Comms
