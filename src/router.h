// HTTP routing and request decoding: request targets, the clean-path rule
// with its redirect, exact-path routes with a catch-all and form query
// decoding. A Router is filled before serving and then only read, from any
// number of connection threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_types.h"
#include "status.h"

// A request target split into its raw path and raw query, plus the path with
// percent escapes decoded. Origin form ("/p?q") and absolute form
// ("http://host/p?q", the host dropped) are accepted; "*", the authority form
// and a path with a broken percent escape are errors (answered with 400).
struct RequestTarget {
  std::string rawPath;
  std::string path;
  std::string rawQuery;
};
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// The clean form of a decoded path: a leading "/", no empty, "." or ".."
// segments; a trailing slash stays. "" becomes "/".
std::string CleanPath(std::string_view path);
// `path` with every byte outside the characters a path may carry as they
// stand percent-encoded, fit for a Location header.
std::string EscapePath(std::string_view path);

// A decoded query string: "+" is a blank, %XX escapes are decoded, a pair
// holding ";" or a broken escape is skipped, the first value of a name wins.
// A lookup walks the query once, keeping nothing but the pair it looks at,
// so a query of any number of pairs costs time linear in its length and no
// memory beyond its own text.
class QueryValues {
 public:
  // The first value given for `name`; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  friend QueryValues DecodeQuery(std::string_view rawQuery);
  bool Find(std::string_view name, std::string* value) const;
  std::string raw_;
};
QueryValues DecodeQuery(std::string_view rawQuery);

using HttpHandler = std::function<void(HttpResponse& w, const HttpRequest& r)>;

class Router {
 public:
  // Adds a route. The pattern "/" takes every clean path that no other route
  // matches; any other pattern matches only itself, case-sensitively, each
  // segment compared after its percent escapes are decoded. A "{}" segment
  // matches any one non-empty segment, which the handler finds, decoded, in
  // r.pathParams.
  void Handle(std::string pattern, HttpHandler handler);

  // Answers `r`: parses its target into r.rawPath, r.path and r.rawQuery; a
  // path not in clean form gets 301 to the cleaned path (query kept);
  // otherwise the matching route's handler writes the response. Answers of
  // the routes under "/api/" carry entity tags (conditional.h). False when
  // the target is not a path: `w` is then the plain "400 Bad Request" answer
  // and the connection should close.
  bool Serve(HttpResponse& w, HttpRequest& r) const;
  // The patterns added, the catch-all "/" first.
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    HttpHandler handler;
  };
  static constexpr std::string_view kCatchAll = "/";
  std::vector<Route> routes_;
  HttpHandler catchAll_ = nullptr;
};
