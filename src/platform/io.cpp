/*
 * Drains a Reader into one string and serves a string as a Reader, with errEOF() as the end mark
 * between them.
 */
#include "platform/io.hpp"

#include <algorithm>
#include <cstring>

namespace kerbday {

const Error& errEOF() {
  static const Error eof("EOF");
  return eof;
}

std::pair<std::string, Error> readAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto [n, err] = r.Read(buf);
    // Appended before err is examined, because a read may deliver its last bytes together with the
    // error.
    out.append(buf, n);
    if (err == errEOF()) return {std::move(out), Error()};
    if (err) return {std::move(out), err};
  }
}

std::pair<std::size_t, Error> StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, errEOF()};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

}  // namespace kerbday
