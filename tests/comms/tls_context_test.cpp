#include "comms/tls/tls_context.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

namespace {

TEST(TlsContext, RefusesVersionsBeforeTls12AndVerifiesThePeer) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_VERSION);
    SSL_CTX_clear_options(context.native_handle(), SSL_CTX_get_options(context.native_handle()));
    EXPECT_FALSE(Agent::Comms::initTlsContext(context));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.native_handle()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    // The library's workarounds for peers' known bugs, every one of them, and no SSLv3.
    const uint64_t wanted = SSL_OP_ALL | SSL_OP_NO_SSLv3;
    EXPECT_EQ(SSL_CTX_get_options(context.native_handle()) & wanted, wanted);
    // A second configuration replaces the callback; nothing else changes.
    EXPECT_FALSE(Agent::Comms::initTlsContext(context));
    EXPECT_EQ(SSL_CTX_get_min_proto_version(context.native_handle()), TLS1_2_VERSION);
}

// Per connection: the certificate must name the host (no partial wildcards such as "w*.example"),
// or hold the address when the host is one, and only a name goes into the server name indication.
TEST(TlsContext, EachConnectionNamesItsHostForTheCertificateCheckAndTheServerNameIndication) {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                                   &SSL_CTX_free);
    ASSERT_TRUE(context);
    const auto connection = [&context] {
        return std::unique_ptr<SSL, decltype(&SSL_free)>(SSL_new(context.get()), &SSL_free);
    };

    const auto named = connection();
    ASSERT_TRUE(Agent::Comms::requireServerName(named.get(), "reg.vellacourts.com"));
    ASSERT_TRUE(Agent::Comms::setServerNameIndication(named.get(), "reg.vellacourts.com"));
    X509_VERIFY_PARAM* param = SSL_get0_param(named.get());
    ASSERT_NE(X509_VERIFY_PARAM_get0_host(param, 0), nullptr);
    EXPECT_EQ(std::string(X509_VERIFY_PARAM_get0_host(param, 0)), "reg.vellacourts.com");
    EXPECT_NE(X509_VERIFY_PARAM_get_hostflags(param) & X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, 0u);
    const char* indicated = SSL_get_servername(named.get(), TLSEXT_NAMETYPE_host_name);
    ASSERT_NE(indicated, nullptr);
    EXPECT_EQ(std::string(indicated), "reg.vellacourts.com");

    const auto address = connection();
    ASSERT_TRUE(Agent::Comms::requireServerName(address.get(), "127.0.0.1"));
    ASSERT_TRUE(Agent::Comms::setServerNameIndication(address.get(), "127.0.0.1"));
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(address.get()));
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(std::string(ip), "127.0.0.1");
    OPENSSL_free(ip);
    EXPECT_EQ(SSL_get_servername(address.get(), TLSEXT_NAMETYPE_host_name), nullptr);

    const auto unnamed = connection();
    EXPECT_FALSE(Agent::Comms::requireServerName(unnamed.get(), ""));
}

}  // namespace
