/*
 * Guesses a media type from the first bytes of a body by trying a fixed table of signatures in
 * order. detectContentType cuts the data to sniffLen, finds the first byte that is not whitespace
 * once, and passes both to matches for one signature after another until one fits. The signature's
 * kind picks the comparison: HTML tags without regard to case, bytes under a mask, an exact
 * prefix, an MP4 header or a scan for binary bytes. Nothing is allocated or kept between calls.
 */
#include "platform/sniff.hpp"

#include <cstdint>

namespace kerbday {

namespace {

using namespace std::string_view_literals;

bool isWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
// What must follow an HTML tag pattern, so that "<B" fits "<b>" and "<b class" but not "<body>".
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { html, masked, exact, mp4, text };

// For the masked kind, pat and mask have the same length, and pat holds zero wherever mask does,
// since the data is masked before it is compared with pat. HTML patterns are written in upper
// case, as matches folds only the data. Exact patterns must not be empty, because pat[0] is read
// unchecked.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // masked only
  bool skipWS;            // masked only
  std::string_view ct;
};

constexpr std::string_view htmlType = "text/html; charset=utf-8";

// Order matters: the first match wins, and the text test comes last.
constexpr Sig sigs[] = {
    {Kind::html, "<!DOCTYPE HTML", {}, false, htmlType},
    {Kind::html, "<HTML", {}, false, htmlType},
    {Kind::html, "<HEAD", {}, false, htmlType},
    {Kind::html, "<SCRIPT", {}, false, htmlType},
    {Kind::html, "<IFRAME", {}, false, htmlType},
    {Kind::html, "<H1", {}, false, htmlType},
    {Kind::html, "<DIV", {}, false, htmlType},
    {Kind::html, "<FONT", {}, false, htmlType},
    {Kind::html, "<TABLE", {}, false, htmlType},
    {Kind::html, "<A", {}, false, htmlType},
    {Kind::html, "<STYLE", {}, false, htmlType},
    {Kind::html, "<TITLE", {}, false, htmlType},
    {Kind::html, "<B", {}, false, htmlType},
    {Kind::html, "<BODY", {}, false, htmlType},
    {Kind::html, "<BR", {}, false, htmlType},
    {Kind::html, "<P", {}, false, htmlType},
    {Kind::html, "<!--", {}, false, htmlType},
    {Kind::masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Kind::exact, "%PDF-", {}, false, "application/pdf"},
    {Kind::exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Kind::masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Kind::exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::exact, "BM", {}, false, "image/bmp"},
    {Kind::exact, "GIF87a", {}, false, "image/gif"},
    {Kind::exact, "GIF89a", {}, false, "image/gif"},
    {Kind::masked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Kind::exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Kind::exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Kind::masked, ".snd", "\xFF\xFF\xFF\xFF", false, "audio/basic"},
    {Kind::masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     false, "audio/aiff"},
    {Kind::masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Kind::masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Kind::masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false, "audio/midi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     false, "video/avi"},
    {Kind::masked, "RIFF\x00\x00\x00\x00" "WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     false, "audio/wave"},
    {Kind::mp4, {}, {}, false, "video/mp4"},
    {Kind::exact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    // 34 bytes of anything, then "LP".
    {Kind::masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::exact, "OTTO", {}, false, "font/otf"},
    {Kind::exact, "ttcf", {}, false, "font/collection"},
    {Kind::exact, "wOFF", {}, false, "font/woff"},
    {Kind::exact, "wOF2", {}, false, "font/woff2"},
    {Kind::exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Kind::exact, "PK\x03\x04", {}, false, "application/zip"},
    {Kind::exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Kind::text, {}, {}, false, "text/plain; charset=utf-8"},
};

// Needs at least four bytes. Going through unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the others.
std::uint32_t bigEndian32(std::string_view d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// firstNonWS must not exceed data.size(), as it is used to remove a prefix; for data that is all
// whitespace the two are equal.
bool matches(const Sig& s, std::string_view data, std::size_t firstNonWS) {
  // Most patterns fail on their first byte; test it before anything else.
  switch (s.kind) {
    case Kind::exact:
      if (data.empty() || data[0] != s.pat[0]) return false;
      break;
    case Kind::masked:
      // A signature that skips whitespace can't be ruled out here, since data[0] may be a space
      // before the pattern.
      if (!s.skipWS && !data.empty() &&
          (static_cast<unsigned char>(data[0]) & static_cast<unsigned char>(s.mask[0])) !=
              static_cast<unsigned char>(s.pat[0]))
        return false;
      break;
    case Kind::html:
      if (firstNonWS >= data.size() || data[firstNonWS] != '<') return false;
      break;
    default:
      break;
  }
  switch (s.kind) {
    case Kind::exact:
      return data.starts_with(s.pat);
    case Kind::masked: {
      if (s.skipWS) data.remove_prefix(firstNonWS);
      if (data.size() < s.pat.size()) return false;
      for (std::size_t i = 0; i < s.pat.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i]))
          return false;
      return true;
    }
    case Kind::html: {
      data.remove_prefix(firstNonWS);
      // One byte more than the pattern, for the terminator read below: "<p" at the very end of the
      // data is no match.
      if (data.size() < s.pat.size() + 1) return false;
      for (std::size_t i = 0; i < s.pat.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s.pat[i]);
        unsigned char db = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'd' (0x64) into 'D' (0x44). It is done only where the pattern
        // has a letter, since it would also change '!' (0x21) to 0x01.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return false;
      }
      return isTT(static_cast<unsigned char>(data[s.pat.size()]));
    }
    case Kind::mp4: {
      if (data.size() < 12) return false;
      std::size_t boxSize = bigEndian32(data);
      // A box running past the sniffed bytes is no match. The two checks also keep each four-byte
      // step below inside the data; a size of 0 passes them but leaves the loop nothing to look
      // at.
      if (data.size() < boxSize || boxSize % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      // With a size of 24 (00 00 00 18) this looks at offsets 8, 16 and 20: the major brand, then
      // the compatible ones. Three letters are compared, so "mp41" and "mp42" both fit.
      for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the major brand's version
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Kind::text:
      // Tab, LF, FF, CR and ESC (0x1B) count as text, and so does every byte from 0x20 up, valid
      // UTF-8 or not. Empty or all-whitespace data has nothing to fail on and so counts as text.
      for (unsigned char b : data.substr(firstNonWS))
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
          return false;
      return true;
  }
  return false;
}

}  // namespace

// The result points at a string literal, so it outlives data.
std::string_view detectContentType(std::string_view data) {
  if (data.size() > sniffLen) data = data.substr(0, sniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;
  for (const Sig& s : sigs)
    if (matches(s, data, firstNonWS)) return s.ct;
  return "application/octet-stream";
}

}  // namespace kerbday
