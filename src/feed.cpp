// The feed: GET /collections.ics, and the refresh-and-cache policy behind it.
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "kept_log.hpp"
#include "platform/per_thread.hpp"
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

namespace {

// The 200 answer carrying text, or the 400 "No collection data found" when
// there is no text (the collections are empty).
void serveCalendar(ResponseWriter& w, std::shared_ptr<const std::string> text) {
  if (!text) {
    write(w, 400, "No collection data found");
    return;
  }
  Headers& h = w.Header();
  h.Set("Content-Type", "text/calendar");
  h.Set("Charset", "utf-8");
  h.Set("Content-Disposition", "inline");
  h.Set("Filename", "collections.ics");
  w.WriteHeader(200);
  w.WriteShared(std::move(text));
}

// One thread's copy of the cache state it last served, valid while its
// version is the record's. Answers from it take no lock, and the calendar
// text they hand out is counted in this thread's own reference count (its
// deleter holds the shared one), so a steady stream of cached answers
// writes to no memory that other threads' answers write to.
struct CacheView {
  std::uint64_t version = 0;
  std::shared_ptr<Collections> collections;
  CacheTime at;
  std::shared_ptr<const std::string> text;  // null until the thread first serves it
};

}  // namespace

void serveCollections(ResponseWriter& w, Collections& c) {
  serveCalendar(w, c.Len() == 0 ? nullptr : c.calendarText());
}

bool server::isYoung(const CacheTime& at) {
  return !at.isZero() && monoNow() - at.mono <= updateInterval;
}

bool server::cacheIsYoung() {
  CacheTime at;
  {
    std::lock_guard<std::mutex> hold(cacheMu);
    at = cachedAt;
  }
  return isYoung(at);
}

std::shared_ptr<Collections> server::cachedCollections() {
  std::lock_guard<std::mutex> hold(cacheMu);
  return cache;
}

namespace {

// The calling thread's view of s's cache, brought up to date first when the
// cache has been replaced since (or the thread last served another record).
CacheView& currentView(server& s) {
  CacheView& v = perThread<CacheView>();
  if (v.version == s.cacheVersion.load(std::memory_order_acquire)) return v;
  std::lock_guard<std::mutex> hold(s.cacheMu);
  v.version = s.cacheVersion.load(std::memory_order_relaxed);
  v.collections = s.cache;
  v.at = s.cachedAt;
  v.text = nullptr;
  return v;
}

// The view's calendar text, made the first time this thread serves it;
// null when there are no collections.
std::shared_ptr<const std::string> viewText(CacheView& v) {
  if (!v.text && v.collections->Len() != 0) {
    std::shared_ptr<const std::string> shared = v.collections->calendarText();
    const std::string* bytes = shared.get();
    v.text = std::shared_ptr<const std::string>(bytes, [keep = std::move(shared)](const std::string*) {});
  }
  return v.text;
}

}  // namespace

void server::serveFromCache(ResponseWriter& w, const Context& ctx) {
  Log(LevelDebug, ctx, "Skipping update and serving data from cache");
  serveCalendar(w, viewText(currentView(*this)));
}

Handler server::handleCollections(fetchFn fetch) {
  return [this, fetch = std::move(fetch)](ResponseWriter& w, const Request& r) {
    const Context& ctx = r.context();
    if (isYoung(currentView(*this).at)) {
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
    replaceCache(fresh, CacheTime{DateTime::now(), monoNow()});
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
