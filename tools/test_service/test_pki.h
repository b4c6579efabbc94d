#pragma once

// A throw-away certificate authority and server certificate for the local test service, made with
// OpenSSL at start: ca.pem (the CA certificate, what clients trust through SSL_CERT_FILE),
// server.pem and server.key.

#include <string>
#include <vector>

namespace TestService {

enum class LeafKind {
    Valid,       // issued by the CA for the names, valid now
    Expired,     // issued by the CA for the names, expired yesterday
    SelfSigned,  // for the names, but signed by its own key
};

struct PkiFiles {
    std::string caCertificate;
    std::string serverCertificate;
    std::string serverKey;
};

// Writes the three files into `directory`. `names` go into the server certificate's subject
// alternative names (address literals as IP entries); the first is also its common name.
// False with `error` set when OpenSSL or a file write fails.
[[nodiscard]] bool makeTestPki(const std::string& directory, const std::vector<std::string>& names,
                               LeafKind kind, PkiFiles& files, std::string& error);

// The three files of an earlier makeTestPki in `directory`; false when one of them is missing.
[[nodiscard]] bool existingTestPki(const std::string& directory, PkiFiles& files);

}  // namespace TestService
