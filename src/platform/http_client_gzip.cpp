#include "platform/http_client_gzip.hpp"

#include <array>

namespace kerbday::httpclient {
namespace {

// zlib's words for a fault; those in the member header read as one.
std::string dataError(const char* msg) {
  std::string_view m = msg != nullptr ? msg : "corrupt input";
  if (m == "incorrect header check" || m == "unknown compression method" || m == "unknown header flags set")
    return "invalid header";
  return std::string(m);
}

}  // namespace

GzipDecoder::GzipDecoder() {
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
  ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&z_);
}

std::string GzipDecoder::write(std::string_view in, const Sink& sink) {
  if (!ready_) return "gzip: cannot start the decoder";
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  std::array<char, 16384> out;
  while (z_.avail_in > 0) {
    if (!inMember_) {
      // Another member follows the one that ended.
      inflateReset(&z_);
      inMember_ = true;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t made = out.size() - z_.avail_out;
    if (made > 0 && !sink(std::string_view(out.data(), made))) return "";
    if (rc == Z_STREAM_END) {
      inMember_ = false;
    } else if (rc == Z_DATA_ERROR) {
      return "gzip: " + dataError(z_.msg);
    } else if (rc == Z_MEM_ERROR) {
      return "gzip: out of memory";
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return "gzip: inflate failed (code " + std::to_string(rc) + ")";
    }
  }
  return "";
}

}  // namespace kerbday::httpclient
