#include "platform/http_client_redirect.hpp"

#include "platform/format.hpp"

namespace kerbday::httpclient {
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectStep redirectStep(const RedirectFacts& f) {
  if (!isRedirect(f.status)) return {RedirectStep::Final, ""};
  if (f.location.empty()) {
    // A 307 or 308 without a target is an answer in its own right.
    if (f.status == 307 || f.status == 308) return {RedirectStep::Final, ""};
    return {RedirectStep::Fail, std::to_string(f.status) + " response missing Location header"};
  }
  if (!f.parseError.empty())
    return {RedirectStep::Fail,
            "failed to parse Location header " + quote(f.location) + ": " + f.parseError};
  // A redirect answering the last request the chain may hold ends it so,
  // wherever it points.
  if (f.requests >= kMaxRequests)
    return {RedirectStep::Fail, "stopped after " + std::to_string(kMaxRequests) + " redirects"};
  if (f.targetScheme != "https")
    return {RedirectStep::Fail, "redirect to " + quote(f.targetShown) + " refused: not https"};
  return {RedirectStep::Follow, ""};
}

}  // namespace kerbday::httpclient
