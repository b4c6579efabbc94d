/*
 * Creates, or finds on disk, the throwaway certificate set the test service serves TLS with: a CA,
 * a server certificate for the configured names, and the server key. makeTestPki generates two
 * P-256 keys and self-signs the CA. It then builds the leaf with newCertificate and addExtension,
 * signs it according to LeafKind, and writes three PEM files with writePem. existingTestPki only
 * checks that those three files exist, so a directory from an earlier run can be reused.
 */
#include "tools/test_service/test_pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace TestService {

namespace {

// Deleters, so Key and Cert free their OpenSSL objects on every early return.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// One day in seconds, the unit X509_gmtime_adj offsets take.
constexpr long kDay = 24L * 3600L;

// Appends the text of the earliest queued OpenSSL error to what, cut to fit 256 bytes.
std::string openSslError(const char* what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return std::string(what) + ": " + text;
}

// True for IPv4 or IPv6 literals, which must go into subjectAltName as IP entries rather than DNS
// ones; 16 bytes holds either form.
bool isAddressLiteral(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Builds the extension from its text form, with issuer and subject set in the context as the hash
// subject key identifier needs, and with no config database. The extension is freed after adding
// because X509_add_ext stores its own copy.
bool addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for `subjectName` holding `key`, valid from `notBefore` to `notAfter` seconds
// from now, not yet signed.
Cert newCertificate(const std::string& subjectName, EVP_PKEY* key, long notBefore, long notAfter) {
    Cert certificate(X509_new());
    if (!certificate) {
        return nullptr;
    }
    // Version value 2 means an X.509 v3 certificate, which the extensions added later require.
    X509_set_version(certificate.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive, since DER integers are signed.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // Offsets are relative to now, and negative ones backdate; e.g. -kDay starts validity one day
    // ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfter);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ombrel test service"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subjectName.c_str()), -1, -1,
                               0);
    X509_set_pubkey(certificate.get(), key);
    return certificate;
}

// Writes either the certificate or, when that is null, the key unencrypted. The fclose result is
// checked, so a failed flush also returns false.
bool writePem(const std::string& path, X509* certificate, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = certificate != nullptr ? PEM_write_X509(file, certificate) == 1
                                                : PEM_write_PrivateKey(file, key, nullptr, nullptr,
                                                                       0, nullptr, nullptr) == 1;
    return std::fclose(file) == 0 && written;
}

}  // namespace

bool makeTestPki(const std::string& directory, const std::vector<std::string>& names, LeafKind kind,
                 PkiFiles& files, std::string& error) {
    if (names.empty()) {
        error = "no server name";
        return false;
    }
    // Both keys are P-256, and EVP_EC_gen returns null on failure.
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        error = openSslError("key generation");
        return false;
    }

    Cert ca = newCertificate("ombrel test CA", caKey.get(), -kDay, 30 * kDay);
    if (!ca) {
        error = openSslError("CA certificate");
        return false;
    }
    // The CA is self-issued and self-signed; CA:TRUE and keyCertSign let it act as the trust
    // anchor for the leaf.
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        error = openSslError("CA certificate");
        return false;
    }

    // Expired runs from two days ago to one day ago; every other kind runs from one day ago to
    // thirty days ahead.
    const long notBefore = kind == LeafKind::Expired ? -2 * kDay : -kDay;
    const long notAfter = kind == LeafKind::Expired ? -kDay : 30 * kDay;
    Cert leaf = newCertificate(names.front(), serverKey.get(), notBefore, notAfter);
    // SelfSigned makes the leaf its own issuer and signs it with the server key; other kinds are
    // signed by the CA key. The CA is written either way.
    X509* issuer = kind == LeafKind::SelfSigned ? leaf.get() : ca.get();
    EVP_PKEY* signer = kind == LeafKind::SelfSigned ? serverKey.get() : caKey.get();
    std::string altNames;
    for (const std::string& name : names) {
        altNames += (altNames.empty() ? "" : ",") +
                    std::string(isAddressLiteral(name) ? "IP:" : "DNS:") + name;
    }
    // leaf is checked here, after issuer was chosen; a null leaf fails this branch before anything
    // dereferences it.
    if (!leaf || X509_set_issuer_name(leaf.get(), X509_get_subject_name(issuer)) != 1 ||
        !addExtension(leaf.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(leaf.get(), issuer, NID_ext_key_usage, "serverAuth") ||
        !addExtension(leaf.get(), issuer, NID_subject_alt_name, altNames) ||
        X509_sign(leaf.get(), signer, EVP_sha256()) == 0) {
        error = openSslError("server certificate");
        return false;
    }

    files.caCertificate = directory + "/ca.pem";
    files.serverCertificate = directory + "/server.pem";
    files.serverKey = directory + "/server.key";
    // Files are written in this order. On failure the earlier ones stay on disk and files already
    // holds all three paths.
    if (!writePem(files.caCertificate, ca.get(), nullptr) ||
        !writePem(files.serverCertificate, leaf.get(), nullptr) ||
        !writePem(files.serverKey, nullptr, serverKey.get())) {
        error = "cannot write the certificate files into " + directory;
        return false;
    }
    return true;
}

// Only existence as regular files is checked, not contents. The error_code overload keeps a
// filesystem error from throwing and counts it as missing, and files changes only when all three
// exist.
bool existingTestPki(const std::string& directory, PkiFiles& files) {
    PkiFiles found{directory + "/ca.pem", directory + "/server.pem", directory + "/server.key"};
    std::error_code error;
    for (const std::string* path :
         {&found.caCertificate, &found.serverCertificate, &found.serverKey}) {
        if (!std::filesystem::is_regular_file(*path, error)) {
            return false;
        }
    }
    files = found;
    return true;
}

}  // namespace TestService
