// The access log's view of an answer: a ResponseWriter wrapper that records
// the status code the inner handlers set.
#pragma once

#include <exception>
#include <string>

#include "platform/http.hpp"

namespace kerbday {

// The message of whatever unwound out of a handler, as the failure guard
// reports it.
std::string failureMessage(std::exception_ptr failure);

class responseLogger : public ResponseWriter {
 public:
  explicit responseLogger(ResponseWriter& w) : w_(w) {}

  Headers& Header() override { return w_.Header(); }
  // Records code (every call, so the latest stays) and passes it on.
  void WriteHeader(int code) override {
    status = code;
    w_.WriteHeader(code);
  }
  std::pair<std::size_t, Error> Write(std::string_view bytes) override { return w_.Write(bytes); }
  std::pair<std::size_t, Error> WriteShared(std::shared_ptr<const std::string> bytes) override {
    return w_.WriteShared(std::move(bytes));
  }

  int status = 0;  // 0 until WriteHeader is called

 private:
  ResponseWriter& w_;
};

}  // namespace kerbday
