/*
 * Takes a request from its target text to the handler that answers it. Serve splits the target,
 * redirects a path that is not in clean form, and then tries the routes in the order they were
 * added, with the catch-all last. Two views of the path are used: the clean-path rule works on the
 * whole decoded path, while routes are matched on the raw path cut at its slashes and decoded
 * piece by piece. Handle changes the route table without a lock, so it must be finished before
 * threads call Serve.
 */
#include "router.h"

#include <utility>

#include "conditional.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a blank in a query); false when a "%" is
// not followed by two hex digits.
bool Unescape(std::string_view in, bool plusIsBlank, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" has its last digit at i + 2 = 2, below the
      // size of 3, while "%4" ends too early and is refused.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An empty piece is kept for each slash with nothing beside it: "/a/" gives "", "a" and "", and ""
// gives one empty piece. The views point into `path`, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Decoded segments of a raw path; false when an escape is broken.
bool DecodeSegments(std::string_view rawPath, std::vector<std::string>& out) {
  out.clear();
  // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" gives
  // "" and "a/b", not three segments.
  for (std::string_view raw : SplitSegments(rawPath)) {
    std::string seg;
    if (!Unescape(raw, false, seg)) return false;
    out.push_back(std::move(seg));
  }
  return true;
}

// A pattern's "{}" segment takes any one non-empty segment into `params`.
bool Matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::vector<std::string>& params) {
  params.clear();
  if (pattern.size() != segments.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // An empty segment falls through to the comparison below, where "{}" differs from "", so "/x/"
    // does not match "/x/{}".
    if (pattern[i] == "{}" && !segments[i].empty()) {
      params.push_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      params.clear();
      return false;
    }
  }
  return true;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (possibly empty).
    size_t colon = rest.find("://");
    // With no "://" the first test already fails, so rest[0] is not read from an empty target. "*"
    // and "host:443" are turned away here.
    bool scheme = colon != std::string_view::npos && colon > 0 && IsAlpha(rest[0]);
    for (size_t i = 1; scheme && i < colon; ++i) {
      char c = rest[i];
      scheme = IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
    }
    if (!scheme) return Status::Error("请求目标不是路径: " + std::string(target));
    rest.remove_prefix(colon + 3);
    size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  RequestTarget t;
  size_t q = rest.find('?');
  t.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) t.rawQuery = std::string(rest.substr(q + 1));
  if (!Unescape(t.rawPath, false, t.path)) {
    return Status::Error("请求路径中有无效的百分号转义: " + t.rawPath);
  }
  return t;
}

// A ".." removes the segment kept before it and is dropped at the root: "/a/../../b//c/" becomes
// "/b/c/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : SplitSegments(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // This return also covers an empty `path`, so back() below has a character to read.
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // The shift and mask need an unsigned value: as a negative char, a byte such as 0xC3 would
    // index outside kHex. It comes out as "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = IsAlpha(ch) || IsDigit(ch) || std::string_view("-._~$&+,/:;=@").find(ch) !=
                                                   std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool QueryValues::Find(std::string_view name, std::string* value) const {
  std::string_view rest = raw_;
  std::string key, decoded;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    // A decoded key is never longer than its raw text, and one without
    // escapes is its raw text.
    if (rawKey.size() < name.size()) continue;
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != name) continue;
    } else if (!Unescape(rawKey, true, key) || key != name) {
      continue;
    }
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The value is decoded even when only its presence is asked for, so that Has and Get skip the
    // same pairs: in "a=%zz&a=1" the second pair is the one found.
    if (!Unescape(rawValue, true, decoded)) continue;
    if (value) *value = std::move(decoded);
    return true;
  }
  return false;
}

std::string QueryValues::Get(std::string_view name) const {
  std::string value;
  return Find(name, &value) ? value : std::string();
}

bool QueryValues::Has(std::string_view name) const { return Find(name, nullptr); }

// Nothing is decoded yet: the raw text is copied, and each lookup decodes just the names and
// values it needs.
QueryValues DecodeQuery(std::string_view rawQuery) {
  QueryValues q;
  q.raw_ = std::string(rawQuery);
  return q;
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> patterns;
  if (catchAll_) patterns.emplace_back(kCatchAll);
  for (const Route& route : routes_) patterns.push_back(route.pattern);
  return patterns;
}

void Router::Handle(std::string pattern, HttpHandler handler) {
  if (pattern == "/") {
    // The catch-all is held apart from the list, so it is tried last whenever it was added; adding
    // "/" again replaces it.
    catchAll_ = handler;
    return;
  }
  Route route{std::move(pattern), {}, handler};
  DecodeSegments(route.pattern, route.segments);
  routes_.push_back(std::move(route));
}

bool Router::Serve(HttpResponse& w, HttpRequest& r) const {
  Result<RequestTarget> target = ParseRequestTarget(r.target);
  if (!target.ok()) {
    w.status = 400;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.body = "400 Bad Request\n";
    return false;
  }
  r.rawPath = std::move(target->rawPath);
  r.path = std::move(target->path);
  r.rawQuery = std::move(target->rawQuery);
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    // The cleaned path is decoded text and has to be encoded again, whereas the query was never
    // decoded and is appended as it came.
    std::string location = EscapePath(clean);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.status = 301;
    w.SetHeader("Location", location);
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n";
    return true;
  }
  std::vector<std::string> segments;
  if (DecodeSegments(r.rawPath, segments)) {
    // The first match ends the search, so of two patterns that fit the same path the one added
    // earlier answers.
    for (const Route& route : routes_) {
      if (Matches(route.segments, segments, r.pathParams)) {
        w.route = route.pattern;
        route.handler(w, r);
        // The test is on the pattern, not the path, so an unknown path under "/api/" that reaches
        // the catch-all gets no tag. The lambda can run the handler again into another response,
        // so these handlers must bear being repeated for one request.
        if (route.pattern.starts_with("/api/")) {
          ApplyEntityTag(w, r, [&](HttpResponse& fresh) { route.handler(fresh, r); });
        }
        return true;
      }
    }
  }
  if (catchAll_) {
    w.route = kCatchAll;
    catchAll_(w, r);
  } else {
    WriteError(w, 404, "404 Not Found");
  }
  return true;
}
