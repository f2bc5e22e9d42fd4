// A ResponseWriter that records what a handler did, for tests.
#pragma once

#include <string>
#include <vector>

#include "platform/http.hpp"

namespace kerbday::testing {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int code) override {
    calls.push_back(code);
    if (wroteHeader) return;
    wroteHeader = true;
    status = code;
    sentHeader = header;
  }
  std::pair<std::size_t, Error> Write(std::string_view bytes) override {
    if (!wroteHeader) WriteHeader(200);
    body.append(bytes);
    writes.emplace_back(bytes);
    return {bytes.size(), Error()};
  }

  int status = 200;                // what a client would receive
  bool wroteHeader = false;
  std::vector<int> calls;          // every WriteHeader call, in order
  Headers header;                  // the live header map
  Headers sentHeader;              // the map as it was when the status went out
  std::string body;
  std::vector<std::string> writes; // each Write separately
};

inline Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.requestURI = target;
  r.proto = "HTTP/1.1";
  r.remoteAddr = "192.0.2.10:51234";
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    r.rawQuery = target.substr(q + 1);
    r.forceQuery = r.rawQuery.empty();
  }
  return r;
}

}  // namespace kerbday::testing
