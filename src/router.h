// HTTP routing and request decoding: request targets, the clean-path rule
// with its redirect, exact-path routes with a catch-all, form query decoding
// and the strict parameter parsers of the API. A Router is filled before
// serving and then only read, from any number of connection threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_types.h"
#include "status.h"
#include "types.h"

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
class QueryValues {
 public:
  // The first value given for `name`; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  friend QueryValues DecodeQuery(std::string_view rawQuery);
  std::vector<std::pair<std::string, std::string>> values_;  // first value per name
};
QueryValues DecodeQuery(std::string_view rawQuery);

// A decimal integer: an optional "+" or "-", then one or more ASCII digits
// and nothing else, within the signed 64-bit range.
Result<int64_t> ParseDecimalInt64(std::string_view text);

// The minute-precision form YYYY-MM-DDTH:MM (hour in one or two digits), a
// date that exists in the calendar; the result is UTC with seconds zero.
// The error message names the refused text and what is wrong with it.
Result<DateTime> ParseMinuteDateTime(std::string_view text);

using HttpHandler = void (*)(HttpResponse& w, const HttpRequest& r);

class Router {
 public:
  // Adds a route. The pattern "/" takes every clean path that no other route
  // matches; any other pattern matches only itself, case-sensitively, each
  // segment compared after its percent escapes are decoded.
  void Handle(std::string pattern, HttpHandler handler);

  // Answers `r`: a path not in clean form gets 301 to the cleaned path (query
  // kept); otherwise the matching route's handler writes the response.
  void Serve(HttpResponse& w, const HttpRequest& r) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
  HttpHandler catchAll_ = nullptr;
};
