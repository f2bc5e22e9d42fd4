#include "platform/http_refusal.hpp"

namespace kerbday::httpd {

void appendRefusal(std::string& out, const Refusal& r, bool head) {
  out.append("HTTP/1.1 ").append(r.statusLine);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  if (!head) out.append(r.body);
}

}  // namespace kerbday::httpd
