// A server that answers every request with the bytes of one file, framed
// and headed as the calendar feed is, for load tests of the HTTP server on
// its own:  http_server_fixed ADDRESS FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/http_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " ADDRESS FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  auto [l, err] = kerbday::listen("tcp", argv[1]);
  if (err) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  std::cout << l->Addr() << std::endl;
  err = kerbday::serve(*l, [&body](kerbday::ResponseWriter& w, const kerbday::Request&) {
    auto& h = w.Header();
    h.Set("Server", "kerbday/0.2");
    h.Set("Content-Type", "text/calendar");
    h.Set("Charset", "utf-8");
    h.Set("Content-Disposition", "inline");
    h.Set("Filename", "collections.ics");
    w.WriteHeader(200);
    w.Write(body);
  });
  std::cerr << err.message() << "\n";
  return 1;
}
