// Content-type detection for bodies sent without a Content-Type: the WHATWG
// mime-sniffing patterns as HTTP servers apply them. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kerbday {

// How many leading bytes detectContentType looks at.
inline constexpr std::size_t sniffLen = 512;

// The media type of data judged from at most its first sniffLen bytes:
// HTML, XML, PDF, PostScript, text with a BOM, images, audio and video,
// fonts, archives, then "text/plain; charset=utf-8" when no byte is binary,
// else "application/octet-stream".
std::string_view detectContentType(std::string_view data);

}  // namespace kerbday
