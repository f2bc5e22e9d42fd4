// The feed: GET /collections.ics, and the refresh-and-cache policy behind it.
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "kept_log.hpp"
#include "server.hpp"

namespace kerbday {

namespace {

// Closes a fetched body when the handler is done with it, on every path.
struct BodyCloser {
  std::unique_ptr<ReadCloser>& body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

}  // namespace

void write(ResponseWriter& w, int status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
  w.Write("\n");
}

void serveCollections(ResponseWriter& w, Collections& c) {
  if (c.Len() == 0) {
    write(w, 400, "No collection data found");
    return;
  }
  Headers& h = w.Header();
  h.Set("Content-Type", "text/calendar");
  h.Set("Charset", "utf-8");
  h.Set("Content-Disposition", "inline");
  h.Set("Filename", "collections.ics");
  w.WriteHeader(200);
  w.WriteShared(c.calendarText());
}

bool server::cacheIsYoung() {
  CacheTime at;
  {
    std::lock_guard<std::mutex> hold(cacheMu);
    at = cachedAt;
  }
  return !at.isZero() && monoNow() - at.mono <= updateInterval;
}

std::shared_ptr<Collections> server::cachedCollections() {
  std::lock_guard<std::mutex> hold(cacheMu);
  return cache;
}

void server::serveFromCache(ResponseWriter& w, const Context& ctx) {
  Log(LevelDebug, ctx, "Skipping update and serving data from cache");
  serveCollections(w, *cachedCollections());
}

Handler server::handleCollections(fetchFn fetch) {
  return [this, fetch = std::move(fetch)](ResponseWriter& w, const Request& r) {
    const Context& ctx = r.context();
    if (cacheIsYoung()) {
      serveFromCache(w, ctx);
      return;
    }
    RefreshGate::Entry entry = refresh.enter([this] { return !cacheIsYoung(); });
    if (!entry.flight) {
      serveFromCache(w, ctx);
      return;
    }
    Log(LevelInfo, ctx, "Fetching a fresh copy of data");
    if (entry.runs) {
      runRefresh(w, ctx, fetch, entry.flight);
    } else {
      shareRefresh(w, ctx, *entry.flight);
    }
  };
}

RefreshOutcome server::refreshCache(const Context& ctx, const fetchFn& fetch,
                                    std::unique_ptr<ReadCloser>& body) {
  auto kept = std::make_shared<KeptLog>();
  RefreshOutcome out;
  out.parseLines = kept;

  auto [fetched, fetchErr] = fetch(uprn);
  std::shared_ptr<Collections> fresh;
  Error parseErr;
  if (!fetchErr) {
    body = fetched ? std::move(fetched) : std::make_unique<StringReader>("");
    // The parse's lines are kept for the requests that share this refresh.
    std::tie(fresh, parseErr) = parseCollections(ctx.WithValue<keptLogKey>(kept.get()), *body);
  }
  out.kind = refreshKind(fetchErr, parseErr);
  out.err = fetchErr ? fetchErr : parseErr;
  if (out.kind == RefreshOutcome::Kind::Refreshed) {
    std::lock_guard<std::mutex> hold(cacheMu);
    cache = fresh;
    cachedAt = CacheTime{DateTime::now(), monoNow()};
    out.fresh = std::move(fresh);
  }
  return out;
}

void server::runRefresh(ResponseWriter& w, const Context& ctx, const fetchFn& fetch,
                        const std::shared_ptr<RefreshFlight>& flight) {
  std::unique_ptr<ReadCloser> body;
  BodyCloser closer{body};
  RefreshOutcome outcome;
  try {
    outcome = refreshCache(ctx, fetch, body);
  } catch (...) {
    refresh.leave(flight);
    flight->fail(std::current_exception());
    throw;
  }
  refresh.leave(flight);
  flight->finish(outcome);
  answerRefresh(w, ctx, outcome);
}

void server::shareRefresh(ResponseWriter& w, const Context& ctx, const RefreshFlight& flight) {
  std::optional<RefreshOutcome> outcome = flight.wait();
  if (!outcome) {
    outcome = RefreshOutcome{
        RefreshOutcome::Kind::FetchFailed,
        Error(sprintf("gave up after %v waiting for the fetch already in progress", refresh.waitBound)),
        nullptr, std::make_shared<KeptLog>()};
  }
  outcome->parseLines->replay(*Logger, ctx);
  answerRefresh(w, ctx, *outcome);
}

void server::answerRefresh(ResponseWriter& w, const Context& ctx, const RefreshOutcome& outcome) {
  switch (outcome.kind) {
    case RefreshOutcome::Kind::FetchFailed:
      Log(LevelError, ctx, "Error fetching data: %v - serving stale cache...", outcome.err);
      serveCollections(w, *cachedCollections());
      return;
    case RefreshOutcome::Kind::NoData:
      Log(LevelError, ctx, "No data found for UPRN: %v", uprn);
      write(w, 400, outcome.err.message());
      return;
    case RefreshOutcome::Kind::ParseFailed:
      Log(LevelError, ctx, "Error parsing data: %v - serving stale cache...", outcome.err);
      serveCollections(w, *cachedCollections());
      return;
    case RefreshOutcome::Kind::Refreshed:
      serveCollections(w, *outcome.fresh);
      return;
  }
}

}  // namespace kerbday
