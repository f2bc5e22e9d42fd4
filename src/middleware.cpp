// The chain every request passes before the router: numbering, the failure
// guard, the Server header and the access log.
#include <atomic>
#include <charconv>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "middleware.hpp"
#include "platform/per_thread.hpp"
#include "server.hpp"

namespace kerbday {

namespace {

// The room a request's texts take.
std::size_t textRoom(const Request& r) {
  std::size_t n = r.method.capacity() + r.requestURI.capacity() + r.path.capacity() +
                  r.rawQuery.capacity() + r.proto.capacity() + r.host.capacity() + r.remoteAddr.capacity();
  for (const Headers::Field& f : r.header.fields()) {
    n += f.first.capacity();
    for (const std::string& v : f.second) n += v.capacity();
  }
  return n;
}

// The request mwReqID copies into, lent per thread (SpareLoan).
struct SpareRequest {
  // Past this much text the room is given back, so that one large request
  // does not hold memory in every thread it passed.
  static constexpr std::size_t keptRoom = 16 * 1024;

  Request request;

  void release() {
    if (textRoom(request) > keptRoom) {
      request = Request();
    } else {
      request.ctx = Context();
    }
  }
};

// n in decimal: the request ID of the nth request.
ShortText decimal(std::uint64_t n) {
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  return ShortText(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Calls next with a request that differs from r only in carrying ctx. The
// copy lives in the thread's spare request, whose strings and header map
// keep their room from one request to the next, so copying allocates nothing
// once a thread has seen a request of the same shape; every field is
// assigned, so nothing of the request before remains.
void callWithContext(const Handler& next, ResponseWriter& w, const Request& r, Context ctx) {
  SpareLoan<SpareRequest> spare;
  Request& copy = spare->request;
  copy = r;
  copy.ctx = std::move(ctx);
  next(w, copy);
}

}  // namespace

std::string failureMessage(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "unknown failure";
  } catch (...) {
    return "unknown failure";
  }
}

Handler server::middleware(Handler next) {
  return mwReqID(mwRecover(mwServerHeader(mwLog(std::move(next)))));
}

Handler server::mwReqID(Handler next) {
  auto gReqID = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [gReqID, next = std::move(next)](ResponseWriter& w, const Request& r) {
    std::uint64_t n = gReqID->fetch_add(1) + 1;
    callWithContext(next, w, r, r.context().WithValue<reqIDKey>(decimal(n)));
  };
}

Handler server::mwRecover(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, const Request& r) {
    try {
      next(w, r);
    } catch (...) {
      Log(LevelError, r.context(), "panic serving request: %v", failureMessage(std::current_exception()));
      w.WriteHeader(500);
      w.Write(statusText(500));
    }
  };
}

Handler server::mwServerHeader(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    w.Header().Set("Server", "kerbday/0.2");
    next(w, r);
  };
}

Handler server::mwLog(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, const Request& r) {
    auto start = std::chrono::steady_clock::now();
    Log(LevelInfo, r.context(), "<-- %s %s from %s", r.method, r.requestURI, r.remoteAddr);
    responseLogger rsp(w);
    next(rsp, r);
    LogLevel level = rsp.status >= 500 ? LevelError : rsp.status >= 400 ? LevelWarn : LevelInfo;
    if (!logs(level, r.context())) return;  // spares the clock
    Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    Log(level, r.context(), "--> %d (%s) in %s", rsp.status, statusText(rsp.status), elapsed);
  };
}

}  // namespace kerbday
