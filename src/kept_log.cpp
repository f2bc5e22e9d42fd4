/*
 * Packs log calls into one byte string and later walks it front to back, rebuilding each call for
 * a logger. Records carry no separators or total length, so the reader finds the next one only by
 * consuming exactly what the writer put down. putArg and takeArg, like keep and replay, must
 * therefore change together, field by field and width by width.
 */
#include "kept_log.hpp"

#include <cstring>
#include <type_traits>
#include <variant>

namespace kerbday {

namespace {

enum Kind : unsigned char { Text, Signed, Unsigned, Nanoseconds, Boolean };

// Copies the value in the machine's own byte order, so the bytes are meant to be read back in the
// same process.
template <class T>
void put(std::string& out, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.append(raw, sizeof(T));
}

template <class T>
T take(const std::string& in, std::size_t& at) {
  T v;
  // A text of odd length leaves later numbers unaligned; memcpy reads them where a pointer cast
  // could not.
  std::memcpy(&v, in.data() + at, sizeof(T));
  at += sizeof(T);
  return v;
}

void putArg(std::string& out, const FormatArg::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          out.push_back(Text);
          // The length goes first because a text may hold any byte: "ab" takes 1 + 8 + 2 = 11
          // bytes.
          put<std::uint64_t>(out, x.size());
          out.append(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.push_back(Signed);
          put(out, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out.push_back(Unsigned);
          put(out, x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          out.push_back(Nanoseconds);
          put<std::int64_t>(out, x.count());
        } else {
          // A new alternative in the variant stops the build here instead of being stored as a
          // Boolean.
          static_assert(std::is_same_v<T, bool>);
          out.push_back(Boolean);
          out.push_back(x ? 1 : 0);
        }
      },
      v);
}

// Text arguments come back as views into the buffer, which outlives the call.
FormatArg takeArg(const std::string& in, std::size_t& at) {
  switch (static_cast<unsigned char>(in[at++])) {
    case Text: {
      auto n = take<std::uint64_t>(in, at);
      std::string_view s(in.data() + at, n);
      at += n;
      return FormatArg(s);
    }
    case Signed: return FormatArg(take<std::int64_t>(in, at));
    case Unsigned: return FormatArg(take<std::uint64_t>(in, at));
    case Nanoseconds: return FormatArg(Duration(take<std::int64_t>(in, at)));
    default: return FormatArg(in[at++] != 0);
  }
}

}  // namespace

void KeptLog::keep(LogLevel level, std::string_view format, std::span<const FormatArg> args) {
  // Searched from the newest: a page's rows repeat the same few formats.
  std::size_t i = formats_.size();
  while (i > 0 && formats_[i - 1] != format) --i;
  // i is one past the match, so 0 means the format is new.
  if (i == 0) {
    formats_.emplace_back(format);
    i = formats_.size();
  }
  auto index = static_cast<std::uint32_t>(i - 1);

  // A line with one Boolean argument takes 1 + 4 + 4 + 2 = 11 bytes.
  bytes_.push_back(static_cast<char>(level.value));
  put(bytes_, index);
  put(bytes_, static_cast<std::uint32_t>(args.size()));
  for (const FormatArg& a : args) putArg(bytes_, a.value());
}

void KeptLog::replay(Logger& logger, const Context& ctx) const {
  std::vector<FormatArg> args;
  for (std::size_t at = 0; at < bytes_.size();) {
    LogLevel level{static_cast<std::uint8_t>(bytes_[at++])};
    const std::string& format = formats_[take<std::uint32_t>(bytes_, at)];
    auto n = take<std::uint32_t>(bytes_, at);
    // Clearing keeps the capacity for the next line.
    args.clear();
    for (std::uint32_t i = 0; i < n; ++i) args.push_back(takeArg(bytes_, at));
    logger.logv(level, ctx, format, args);
  }
}

KeptLog* keptLogOf(const Context& ctx) {
  // The context yields a pointer to the stored pointer, hence two levels.
  KeptLog* const* kept = ctx.Value<keptLogKey, KeptLog*>();
  return kept != nullptr ? *kept : nullptr;
}

}  // namespace kerbday
