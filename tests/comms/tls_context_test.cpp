#include "comms/tls/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "comms/http_client.h"
#include "tests/support/child_log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <boost/asio/ssl/context.hpp>

// The test program links its own stand-in in the place of OpenSSL's call that loads the default
// trust paths, so that a test can make it fail as it does when OpenSSL runs out of memory: the
// only way it fails on a working host.
extern "C" int __real_SSL_CTX_set_default_verify_paths(SSL_CTX* context);
extern "C" int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX* context);

namespace {
// Set only in a child process that a test makes, so that no other test meets a refusal.
bool refuseDefaultPaths = false;
}  // namespace

int __wrap_SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
    if (refuseDefaultPaths) {
        ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return __real_SSL_CTX_set_default_verify_paths(context);
}

namespace {

// A trust store that cannot be set up fails the context, and a connection then fails before it
// resolves or sends anything, with the context's own code and the library's reason.
TEST(TlsContext, ATrustStoreThatCannotBeSetUpFailsTheContextAndTheConnection) {
    const auto run = TestSupport::logLinesAndResultOf([] {
        refuseDefaultPaths = true;
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        const bool contextFailed = static_cast<bool>(Agent::Comms::initTlsContext(context));
        const auto client = Agent::Comms::HttpClient::create();
        const Result connected = client->connect("https://reg.vellacourts.com/", false);
        return std::string(contextFailed ? "failed " : "set up ") +
               std::to_string(connected.code) + " " + connected.message;
    });
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result.rfind("failed -2 ", 0), 0u) << run->result;
    EXPECT_NE(run->result.find("malloc failure"), std::string::npos) << run->result;
    EXPECT_TRUE(TestSupport::hasLogLine(run->log, 'E', ":418 CfgResult: ")) << run->log;
}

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

// The CA named by SSL_CERT_FILE is trusted: a host whose service is signed by a private CA is
// reached by pointing OpenSSL's usual variable at it, without a file of the agent's own.
TEST(TlsContext, TrustsTheCertificateFileNamedByTheEnvironment) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048),
                                                                  &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::unique_ptr<X509, decltype(&X509_free)> ca(X509_new(), &X509_free);
    ASSERT_TRUE(ca);
    ASSERT_EQ(ASN1_INTEGER_set(X509_get_serialNumber(ca.get()), 4807), 1);
    X509_gmtime_adj(X509_getm_notBefore(ca.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(ca.get()), 3600);
    X509_NAME* name = X509_get_subject_name(ca.get());
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("private test CA"),
                                         -1, -1, 0),
              1);
    ASSERT_EQ(X509_set_issuer_name(ca.get(), name), 1);
    ASSERT_EQ(X509_set_pubkey(ca.get(), key.get()), 1);
    ASSERT_GT(X509_sign(ca.get(), key.get(), EVP_sha256()), 0);

    TestSupport::TempDir dir;
    const std::string caFile = (dir / "ca.pem").string();
    {
        std::FILE* out = std::fopen(caFile.c_str(), "w");
        ASSERT_NE(out, nullptr);
        const int written = PEM_write_X509(out, ca.get());
        std::fclose(out);
        ASSERT_EQ(written, 1);
    }

    const char* before = std::getenv("SSL_CERT_FILE");
    const std::string saved = before ? before : "";
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    const bool failed = static_cast<bool>(Agent::Comms::initTlsContext(context));
    if (before) {
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
    ASSERT_FALSE(failed);

    bool trusted = false;
    STACK_OF(X509_OBJECT)* objects =
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        trusted = trusted || (held != nullptr && X509_cmp(held, ca.get()) == 0);
    }
    EXPECT_TRUE(trusted);
}

// The host's CA bundle file is loaded whole beside the hashed folder (which OpenSSL reads only
// on demand): a CA of the bundle is in the store although the default file names nothing.
TEST(TlsContext, TheHostsCaBundleFileIsLoadedIntoTheStore) {
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::FILE* in = std::fopen(bundle, "r");
    if (in == nullptr) {
        GTEST_SKIP() << "no " << bundle << " on this host";
    }
    const std::unique_ptr<X509, decltype(&X509_free)> first(
        PEM_read_X509(in, nullptr, nullptr, nullptr), &X509_free);
    std::fclose(in);
    ASSERT_TRUE(first) << "no certificate at the start of " << bundle;

    TestSupport::TempDir dir;
    const char* saved[] = {std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR")};
    const std::string before[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
    ::setenv("SSL_CERT_FILE", (dir / "none.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    const bool failed = static_cast<bool>(Agent::Comms::initTlsContext(context));
    const char* names[] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
    for (int i = 0; i < 2; ++i) {
        if (saved[i] != nullptr) {
            ::setenv(names[i], before[i].c_str(), 1);
        } else {
            ::unsetenv(names[i]);
        }
    }
    ASSERT_FALSE(failed);

    bool held = false;
    STACK_OF(X509_OBJECT)* objects =
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        held = held || (certificate != nullptr && X509_cmp(certificate, first.get()) == 0);
    }
    EXPECT_TRUE(held) << "the first CA of " << bundle;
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

// The subject and issuer are rendered into buffers of 511 bytes: the library writes whole entries
// only, as many as fit into 510 characters.
TEST(TlsContext, CertificateNamesAreLoggedWithin510Characters) {
    const auto certificateNamed = [](size_t lastEntry) {
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
        X509_NAME* name = X509_get_subject_name(certificate.get());
        for (char fill = 'a'; fill <= 'h'; ++fill) {  // 7 entries of 64 characters, then one more
            const std::string value(fill == 'h' ? lastEntry : 60, fill);
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0);
        }
        X509_set_issuer_name(certificate.get(), name);
        return certificate;
    };
    std::string first7;
    for (char fill = 'a'; fill < 'h'; ++fill) {
        first7 += "/OU=" + std::string(60, fill);
    }
    const struct {
        size_t lastEntry;  // characters of the last entry's value
        std::string logged;
    } cases[] = {
        {58, first7 + "/OU=" + std::string(58, 'h')},  // 510 characters: whole
        {59, first7},                                    // 511: the last entry is left out
    };
    for (const auto& c : cases) {
        const auto certificate = certificateNamed(c.lastEntry);
        const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                            &X509_STORE_free);
        const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(
            X509_STORE_CTX_new(), &X509_STORE_CTX_free);
        ASSERT_EQ(X509_STORE_CTX_init(verify.get(), store.get(), certificate.get(), nullptr), 1);
        X509_STORE_CTX_set_current_cert(verify.get(), certificate.get());
        const auto log = TestSupport::logLinesOf(
            [&] { (void)Agent::Comms::verifyCertificate(true, verify.get()); });
        ASSERT_TRUE(log);
        EXPECT_TRUE(TestSupport::hasLogLine(
            *log, 'D', "02 ed3a:60 Subject: " + c.logged + " Issuer: " + c.logged))
            << *log;
        // The verdict is the chain check's, whatever the names.
        EXPECT_TRUE(Agent::Comms::verifyCertificate(true, verify.get()));
        EXPECT_FALSE(Agent::Comms::verifyCertificate(false, verify.get()));
    }
}

}  // namespace
