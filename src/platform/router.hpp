// Route table and dispatcher. Routes are added during start-up; after that
// ServeHTTP may be called from any number of threads at once.
//
// Requests that match no route get the router's own answers: a redirect when
// only a trailing slash or the letter case (after cleaning) differs, 405 with
// Allow when other methods have the path, an automatic answer to OPTIONS, or
// the plain-text 404.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace kerbday {

class Router {
 public:
  bool RedirectTrailingSlash = true;
  bool RedirectFixedPath = true;
  bool HandleMethodNotAllowed = true;
  bool HandleOPTIONS = true;
  Handler NotFound;          // null: the standard 404 answer
  Handler MethodNotAllowed;  // null: the standard 405 answer

  // REQUIRES: no route for the same method and path was added before; path
  // begins with "/".
  void Handle(std::string_view method, std::string path, Handler h);

  // Answers the request: a route's handler, a redirect, 404, 405 or OPTIONS.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  // Routes by method, in the order they were added.
  std::map<std::string, std::vector<Route>, std::less<>> routes_;
};

}  // namespace kerbday
