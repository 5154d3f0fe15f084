// The request router: routes tried in registration order, the first whose
// method and path match runs; the fallback takes everything else.
//
// A pattern is an exact path whose segments may be "{name}": such a segment
// matches one non-empty path segment, URL-decoded into
// Request::path_values. A route for GET also answers HEAD.
#pragma once

#include <string>
#include <vector>

#include "server/http.h"

namespace velmor::server {

class Router {
 public:
  void Handle(std::string method, std::string pattern, HandlerFunc handler);
  void SetFallback(HandlerFunc handler) { fallback_ = std::move(handler); }

  void Serve(Request& r, Response& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{id}" for a wildcard
    HandlerFunc handler;
  };
  std::vector<Route> routes_;
  HandlerFunc fallback_;
};

}  // namespace velmor::server
