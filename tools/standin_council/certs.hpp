// Test certificates for the stand-in council: a fresh CA and a server
// certificate made at every start, so no key material lives in the tree.
#pragma once

#include <string>
#include <vector>

namespace standin {

// Which server certificate to make. Good is signed by ca.pem for the given
// hosts; the others fail verification for one reason each.
enum class CertKind { Good, WrongHost, Expired, UnknownCA };

// Writes DIR/ca.pem, DIR/server.pem and DIR/server.key (and, for UnknownCA,
// DIR/other-ca.pem, the CA that really signed the server certificate).
// hosts are DNS names or IP literals for the subjectAltName. Returns an
// empty text on success, else what failed.
std::string makeCertificates(const std::string& dir, const std::vector<std::string>& hosts,
                             CertKind kind);

}  // namespace standin
