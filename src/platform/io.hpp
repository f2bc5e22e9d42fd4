// Byte streams. Readers deliver bytes until they return errEOF() (or another
// error); writers take bytes and report how many they took. Implementations
// are not required to be safe for concurrent use.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace kerbday {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf. A call returns n > 0 with no error,
  // or n >= 0 with an error; at the end of the stream the error is errEOF().
  virtual std::pair<std::size_t, Error> Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; reading after Close is not allowed. Idempotent.
  virtual void Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes or reports why not; returns the count written.
  virtual std::pair<std::size_t, Error> Write(std::string_view bytes) = 0;
};

// Reads r until errEOF() or another error. Returns what was read and the
// error (empty on a clean end of stream).
std::pair<std::string, Error> readAll(Reader& r);

// A reader over bytes held in memory.
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::pair<std::size_t, Error> Read(std::span<char> buf) override;
  void Close() override {}

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A writer that appends to a string it owns.
class StringWriter : public Writer {
 public:
  std::pair<std::size_t, Error> Write(std::string_view bytes) override {
    out.append(bytes);
    return {bytes.size(), Error()};
  }
  std::string out;
};

}  // namespace kerbday
