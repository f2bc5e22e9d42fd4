/*
 * Makes throwaway RSA keys and X.509 certificates with OpenSSL and writes them as PEM files.
 * makeCertificates drives it: it generates the keys, signs a CA with itself, signs the server
 * certificate with that CA or with a second one, and writes files only once everything has been
 * made. The requested kind changes just the names, the dates or the signer of the server
 * certificate. Failures come back as text, and smart pointers free the OpenSSL objects on each way
 * out.
 */
#include "certs.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace standin {
namespace {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose { void operator()(std::FILE* f) const { std::fclose(f); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using File = std::unique_ptr<std::FILE, FileClose>;

// Takes the oldest entry off OpenSSL's error queue. With an empty queue the text stays "unknown
// error".
std::string sslError(const std::string& what) {
  char buf[256] = "unknown error";
  unsigned long e = ERR_get_error();
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  return what + ": " + buf;
}

// inet_pton accepts only a bare literal, so "::1" counts as an address and "[::1]" doesn't. The 16
// octets hold the larger, IPv6, result.
bool isIP(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context names both certificates because "hash" is computed from the subject's public key
  // and "keyid" is read from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for key, named cn, valid from notBefore to notAfter seconds
// from now, signed by signer (self-signed when issuer is null).
Cert makeCert(EVP_PKEY* key, const std::string& cn, long notBefore, long notAfter, X509* issuer,
              EVP_PKEY* signer, bool ca, const std::string& san) {
  Cert c(X509_new());
  if (!c) return nullptr;
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit, so that 0xff becomes 0x7f, keeps the DER integer positive within 16
  // octets; otherwise it would need a leading zero octet.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), notAfter);
  // The public key must be in place before the extensions, since the subject key identifier is a
  // hash of it.
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kerbday stand-in"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before it is
  // copied to the issuer name.
  X509* iss = issuer != nullptr ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = ok && addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    ok = ok && addExt(c.get(), iss, NID_subject_alt_name, san);
    // This copies the issuer's subject key identifier, which the CA branch adds; "always" makes a
    // missing one an error.
    ok = ok && addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!ok || X509_sign(c.get(), signer, EVP_sha256()) == 0) return nullptr;
  return c;
}

bool writeCert(const std::string& path, X509* c) {
  File f(std::fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), c) == 1;
}

bool writeKey(const std::string& path, EVP_PKEY* k) {
  File f(std::fopen(path.c_str(), "w"));
  if (!f) return false;
  ::chmod(path.c_str(), 0600);
  // The mode is narrowed before the key is written. With no cipher given, the PEM is unencrypted
  // and loads without a passphrase.
  return PEM_write_PrivateKey(f.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

// A failed write can leave earlier files of the same run behind, so the caller should use none of
// them unless the result is empty.
std::string makeCertificates(const std::string& dir, const std::vector<std::string>& hosts,
                             CertKind kind) {
  constexpr long day = 86400;
  // RSA throughout: every signature, in the certificates and in the
  // handshake, is then of one length. ECDSA's vary, and wine's Schannel fails
  // to verify some of them now and then.
  Pkey caKey(EVP_RSA_gen(2048));
  // Null is expected for the other kinds, which is why the check below treats a missing otherKey
  // as an error for UnknownCA alone.
  Pkey otherKey(kind == CertKind::UnknownCA ? EVP_RSA_gen(2048) : nullptr);
  Pkey serverKey(EVP_RSA_gen(2048));
  if (!caKey || (kind == CertKind::UnknownCA && !otherKey) || !serverKey)
    return sslError("generating keys");
  Cert ca = makeCert(caKey.get(), "kerbday stand-in test CA", -day, 30 * day, nullptr, caKey.get(),
                     true, "");
  Cert other = otherKey ? makeCert(otherKey.get(), "kerbday stand-in unknown CA", -day, 30 * day,
                                   nullptr, otherKey.get(), true, "")
                        : nullptr;
  if (!ca || (otherKey && !other)) return sslError("making the CA");

  // Hosts "localhost" and "::1" give "DNS:localhost,IP:::1". The prefix matters because clients
  // compare addresses with IP entries, not with DNS ones.
  std::string san;
  if (kind == CertKind::WrongHost) {
    san = "DNS:other-host.invalid";
  } else {
    for (const auto& h : hosts) {
      if (!san.empty()) san += ",";
      san += (isIP(h) ? "IP:" : "DNS:") + h;
    }
  }
  long notBefore = -day, notAfter = 30 * day;
  // The server certificate ran out a day ago while its CA is still valid, so the date is the only
  // thing wrong with it.
  if (kind == CertKind::Expired) notBefore = -3 * day, notAfter = -day;
  // ca.pem is still written for UnknownCA, but it didn't sign the server certificate, so a client
  // that trusts only ca.pem finds no chain.
  X509* issuer = kind == CertKind::UnknownCA ? other.get() : ca.get();
  EVP_PKEY* signer = kind == CertKind::UnknownCA ? otherKey.get() : caKey.get();
  std::string cn = hosts.empty() ? "localhost" : hosts.front();
  if (kind == CertKind::WrongHost) cn = "other-host.invalid";
  Cert server = makeCert(serverKey.get(), cn, notBefore, notAfter, issuer, signer, false, san);
  if (!server) return sslError("making the server certificate");

  if (!writeCert(dir + "/ca.pem", ca.get())) return "writing " + dir + "/ca.pem";
  if (kind == CertKind::UnknownCA && !writeCert(dir + "/other-ca.pem", other.get()))
    return "writing " + dir + "/other-ca.pem";
  if (!writeCert(dir + "/server.pem", server.get())) return "writing " + dir + "/server.pem";
  if (!writeKey(dir + "/server.key", serverKey.get())) return "writing " + dir + "/server.key";
  return "";
}

}  // namespace standin
