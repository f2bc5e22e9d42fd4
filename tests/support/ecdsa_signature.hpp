// Whether a PEM certificate's ECDSA P-256 signature has an r or s shorter
// than 32 bytes in its DER encoding (a leading zero byte dropped), which
// wine's certificate check fails to verify.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kerbday::testing {

namespace ecdsa_detail {

inline std::string base64Decode(std::string_view in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// One DER element at der[at]: its tag, where its content starts and its
// length; false when it does not fit.
struct Element {
  unsigned char tag = 0;
  std::size_t content = 0, length = 0;
};
inline bool element(const std::string& der, std::size_t at, Element& e) {
  if (at + 2 > der.size()) return false;
  e.tag = static_cast<unsigned char>(der[at]);
  std::size_t len = static_cast<unsigned char>(der[at + 1]);
  std::size_t pos = at + 2;
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || pos + n > der.size()) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[pos + i]);
    pos += n;
  }
  if (pos + len > der.size()) return false;
  e.content = pos;
  e.length = len;
  return true;
}

}  // namespace ecdsa_detail

inline bool hasShortEcdsaSignature(const std::string& pem) {
  using namespace ecdsa_detail;
  std::size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
  std::size_t end = pem.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos) return false;
  begin += 27;
  std::string der = base64Decode(std::string_view(pem).substr(begin, end - begin));
  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
  Element cert, tbs, alg, sig, seq, r, s;
  if (!element(der, 0, cert) || !element(der, cert.content, tbs) ||
      !element(der, tbs.content + tbs.length, alg) ||
      !element(der, alg.content + alg.length, sig) || sig.tag != 0x03 ||
      !element(der, sig.content + 1, seq) || seq.tag != 0x30 || !element(der, seq.content, r) ||
      !element(der, r.content + r.length, s))
    return false;
  return r.length < 32 || s.length < 32;
}

}  // namespace kerbday::testing
