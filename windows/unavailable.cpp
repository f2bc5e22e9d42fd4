// The parts of the service that need libcurl or gumbo, which this build does
// not have: the council fetch and the job-list parser. They fail on every
// call, so the units that refer to them (the feed, the routes) link, and the
// tests that do not reach them run.
#include "server.hpp"

namespace kerbday {

namespace {
const Error unavailable("not available in this build: it needs libcurl and gumbo");
}  // namespace

const Error& errNoData() {
  static const Error err("no collection data");
  return err;
}

FetchResult fetchRemote(const std::string&) { return {nullptr, unavailable}; }

std::pair<std::shared_ptr<Collections>, Error> server::parseCollections(const Context&, Reader&) {
  return {nullptr, unavailable};
}

}  // namespace kerbday
