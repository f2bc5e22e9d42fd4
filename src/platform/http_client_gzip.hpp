// Streaming gunzip of an answer body, as the HTTPS client delivers it: one
// or more gzip members back to back. Internal to the HTTPS client; one
// decoder belongs to one transfer and is used by one thread.
#pragma once

#include <zlib.h>

#include <functional>
#include <string>
#include <string_view>

namespace kerbday::httpclient {

class GzipDecoder {
 public:
  // Takes decompressed bytes; returns false to stop decoding.
  using Sink = std::function<bool(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decompresses in, handing the output to sink as it comes. Returns "" or
  // why the input is not gzip ("gzip: <reason>"); what the input held
  // before the fault has reached sink by then. Stops early, with "", when
  // sink returns false.
  std::string write(std::string_view in, const Sink& sink);

  // Whether the input so far ends where a member ends (or is empty): a body
  // that stops anywhere else was cut short.
  bool complete() const { return !inMember_; }

 private:
  z_stream z_{};
  bool ready_ = false;     // inflateInit2 succeeded
  bool inMember_ = false;  // a member has begun and not ended
};

}  // namespace kerbday::httpclient
