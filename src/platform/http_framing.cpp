#include "platform/http_framing.hpp"

#include "platform/http_syntax.hpp"

namespace kerbday::httpd {

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

// Whether the connection ends after the answer, and the Connection field
// that says what the client must otherwise be told.
void decideConnection(const RequestFacts& req, const ResponseFacts& resp, bool allowed,
                      bool hasLength, Framing& f) {
  if (req.wants10KeepAlive && (req.head || hasLength || !allowed)) {
    if (!resp.hasConnection) f.connection = "keep-alive";
  } else if (!req.proto11 || req.wantsClose) {
    f.closeAfter = true;
  }
  if (resp.connection == "close") f.closeAfter = true;
  if (req.expectUnread) f.closeAfter = true;
  if (req.bodyTooBig && !f.closeAfter) {
    f.closeAfter = true;
    f.skipConnection = true;
    f.connection = "close";
  }
}

}  // namespace

Framing frame(const RequestFacts& req, const ResponseFacts& resp, std::size_t bodySize,
              bool handlerDone) {
  Framing f;
  const bool hasTE = !resp.transferEncoding.empty();
  const bool allowed = bodyAllowedForStatus(resp.status);
  f.length = resp.declaredLength;
  // A whole body without a declared length gets one; so does an empty HEAD
  // answer only when the handler wrote something.
  if (handlerDone && !hasTE && allowed && resp.declaredLength == -1 && (!req.head || bodySize > 0)) {
    f.length = static_cast<std::int64_t>(bodySize);
    f.addLength = true;
  }
  bool hasLength = f.length != -1;
  decideConnection(req, resp, allowed, hasLength, f);

  if (allowed) {
    f.sniffType = !resp.hasEncoding && !resp.hasType && !hasTE && bodySize > 0;
  } else {
    f.skipType = resp.status == 304;
    f.skipLength = f.skipTransferEncoding = true;
  }
  if (hasLength && hasTE && resp.transferEncoding != "identity") {
    f.conflicting = true;
    f.skipLength = true;
    hasLength = false;
  }

  if (req.head || !allowed || resp.status == 204 || hasLength) {
    f.skipTransferEncoding = true;
  } else if (req.proto11) {
    if (resp.transferEncoding == "identity") {
      f.closeAfter = true;
      f.skipTransferEncoding = true;
    } else {
      f.chunked = true;
      if (resp.transferEncoding == "chunked") f.skipTransferEncoding = true;
    }
  } else {
    f.closeAfter = true;
    f.skipTransferEncoding = true;
  }
  if (f.chunked) f.skipLength = true;

  if (f.closeAfter && !hasToken(resp.connection, "close")) {
    f.skipConnection = true;
    if (req.proto11) f.connection = "close";
  }
  return f;
}

bool connectionReusable(const Framing& f, const RequestFacts& req, int status,
                        std::int64_t written, bool sendFailed) {
  if (sendFailed || f.closeAfter) return false;
  // A body shorter than its length would leave the client waiting for bytes
  // that are the next answer's.
  if (!req.head && f.length != -1 && bodyAllowedForStatus(status) && written != f.length) return false;
  return true;
}

}  // namespace kerbday::httpd
