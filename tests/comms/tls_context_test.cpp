#include "comms/tls/tls_context.h"

#include <openssl/ssl.h>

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

}  // namespace
