// Whether an answer in a redirect chain is followed, ends the chain, or ends
// the request with an error. A pure function of the facts; safe from any
// thread. Internal to the HTTPS client.
#pragma once

#include <string>

namespace kerbday::httpclient {

// A chain holds at most this many requests, the first one included.
constexpr int kMaxRequests = 10;

// 301, 302, 303, 307 and 308.
bool isRedirect(int status);

struct RedirectFacts {
  int status = 0;
  std::string location;      // the Location header, "" when absent
  std::string parseError;    // why Location does not parse as a URL, "" when it does
  std::string targetScheme;  // of the URL Location resolves to, in lower case
  std::string targetShown;   // that URL as an error text may show it (no credentials)
  int requests = 0;          // requests made so far, this answer's included
};

struct RedirectStep {
  enum Kind { Final, Follow, Fail } kind = Final;
  std::string cause;  // for Fail: the cause for `Get "<url>": <cause>`
};

// Only https targets are followed: a step to plain http (or anything else)
// would drop TLS, and could aim the client at a loopback service such as
// this program itself. Other https hosts are followed.
RedirectStep redirectStep(const RedirectFacts& f);

}  // namespace kerbday::httpclient
