// The chain every request passes before the router: numbering, the failure
// guard, the Server header and the access log.
#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "middleware.hpp"
#include "server.hpp"

namespace kerbday {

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
    std::string reqID = std::to_string(n);
    next(w, r.WithContext(r.context().WithValue<reqIDKey>(std::move(reqID))));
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
    Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    Log(level, r.context(), "--> %d (%s) in %s", rsp.status, statusText(rsp.status), elapsed);
  };
}

}  // namespace kerbday
