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
  // begins with "/". Breaking either throws std::invalid_argument.
  void Handle(std::string_view method, std::string path, Handler h);

  // Answers the request: a route's handler, a redirect, 404, 405 or OPTIONS.
  // A handler's exception passes through unchanged.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
  };
  using Routes = std::vector<Route>;

  // The route of exactly this method and path, or null.
  const Route* lookup(std::string_view method, std::string_view path) const;
  // The route of routes (one method's) with exactly this path, or null.
  static const Route* lookupIn(const Routes& routes, std::string_view path);
  // The route of routes whose path equals cleaned without regard to letter
  // case (or, with fixTrailingSlash, differs from it by one trailing "/").
  static const Route* findCaseInsensitive(const Routes& routes, std::string_view cleaned,
                                          bool fixTrailingSlash);
  // The Allow value for path, leaving out method; empty when no other
  // method has the path.
  std::string allowed(std::string_view path, std::string_view method) const;

  // Routes by method, in the order they were added.
  std::map<std::string, Routes, std::less<>> routes_;
};

}  // namespace kerbday
