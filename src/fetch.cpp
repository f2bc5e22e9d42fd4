// fetchRemote: the council's job-list page for one UPRN.
#include <algorithm>
#include <array>
#include <string>

#include "platform/hex.hpp"
#include "platform/http_client.hpp"
#include "server.hpp"

namespace kerbday {
namespace {

// At most this much of a non-200 body goes into the error text.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

constexpr std::string_view kJobListPath = "/MyCollectionDay/SearchByAjax/GetBartecJobList?uprn=";

// The UPRN goes into the query as given, except for bytes that would end or
// split the request line (controls, space, DEL): those are percent-encoded,
// so no UPRN can add a header or a second request.
std::string queryValue(const std::string& uprn) {
  std::string out;
  out.reserve(uprn.size());
  for (unsigned char c : uprn) {
    if (c <= 0x20 || c == 0x7f) {
      out += '%';
      hex::appendByte(out, c, hex::kUpper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

FetchResult fetchRemote(const std::string& uprn) {
  std::string url = std::string(KERBDAY_COUNCIL_ORIGIN) + std::string(kJobListPath) + queryValue(uprn);
  auto [resp, err] = defaultHttpClient().Get(url);
  if (err) return {nullptr, err};
  if (resp.status == 200) return {std::move(resp.body), Error()};

  // What arrived before a read failure still counts; the failure does not.
  std::string text;
  std::array<char, 16384> buf;
  while (text.size() < kMaxErrorBody) {
    std::size_t want = std::min(buf.size(), kMaxErrorBody - text.size());
    auto [n, readErr] = resp.body->Read(std::span<char>(buf.data(), want));
    text.append(buf.data(), n);
    if (readErr) break;
  }
  resp.body->Close();
  return {nullptr, Error("error fetching data: " + text)};
}

}  // namespace kerbday
