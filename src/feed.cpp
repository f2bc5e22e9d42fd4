// The feed: GET /collections.ics, and the refresh-and-cache policy behind it.
#include <memory>
#include <string>

#include "ical.hpp"
#include "server.hpp"

namespace kerbday {

namespace {

// Closes a fetched body when the handler is done with it, on every path.
struct BodyCloser {
  ReadCloser* body;
  ~BodyCloser() {
    if (body != nullptr) body->Close();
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

Handler server::handleCollections(fetchFn fetch) {
  return [this, fetch = std::move(fetch)](ResponseWriter& w, const Request& r) {
    const Context& ctx = r.context();
    auto cached = [this] {
      std::lock_guard<std::mutex> hold(cacheMu);
      return cache;
    };

    CacheTime at;
    {
      std::lock_guard<std::mutex> hold(cacheMu);
      at = cachedAt;
    }
    bool young = !at.isZero() && monoNow() - at.mono <= updateInterval;
    if (young) {
      Log(LevelDebug, ctx, "Skipping update and serving data from cache");
      serveCollections(w, *cached());
      return;
    }

    Log(LevelInfo, ctx, "Fetching a fresh copy of data");
    auto [body, err] = fetch(uprn);
    if (err) {
      Log(LevelError, ctx, "Error fetching data: %v - serving stale cache...", err);
      serveCollections(w, *cached());
      return;
    }
    if (!body) body = std::make_unique<StringReader>("");
    BodyCloser closer{body.get()};

    auto [fresh, parseErr] = parseCollections(ctx, *body);
    if (parseErr == errNoData()) {
      Log(LevelError, ctx, "No data found for UPRN: %v", uprn);
      write(w, 400, parseErr.message());
      return;
    }
    if (parseErr) {
      Log(LevelError, ctx, "Error parsing data: %v - serving stale cache...", parseErr);
      serveCollections(w, *cached());
      return;
    }

    {
      std::lock_guard<std::mutex> hold(cacheMu);
      cache = fresh;
      cachedAt = CacheTime{DateTime::now(), monoNow()};
    }
    serveCollections(w, *fresh);
  };
}

}  // namespace kerbday
