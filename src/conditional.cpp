#include "conditional.h"

#include <cstdint>
#include <optional>

std::string EntityTag(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  for (int i = 16; i >= 1; --i, h >>= 4) tag[i] = kHex[h & 15];
  return tag;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every If-None-Match field of the request joined by commas, as one list;
// nullopt when there is none.
std::optional<std::string> IfNoneMatch(const HttpRequest& r) {
  std::optional<std::string> joined;
  for (const auto& [name, value] : r.headers) {
    if (!SameName(name, "If-None-Match")) continue;
    if (joined) *joined += ',';
    joined = joined.value_or("") + value;
  }
  return joined;
}

}  // namespace

bool TagListed(std::string_view ifNoneMatch, std::string_view tag) {
  std::string_view rest = ifNoneMatch;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

void ApplyEntityTag(HttpResponse& w, const HttpRequest& r,
                    const std::function<void(HttpResponse&)>& again) {
  if (w.status != 200 || (r.method != "GET" && r.method != "HEAD")) return;
  const std::optional<std::string> ifNoneMatch = IfNoneMatch(r);
  if (w.stream) {
    if (!ifNoneMatch) return;
    std::string body;
    bool tooLong = false;
    const bool complete = w.stream([&](std::string_view piece) {
      if (body.size() + piece.size() > kMaxTaggedStream) {
        tooLong = true;
        return false;
      }
      body.append(piece);
      return true;
    });
    if (tooLong) {
      HttpResponse fresh;
      fresh.route = w.route;
      again(fresh);
      w = std::move(fresh);
      return;
    }
    if (!complete) {
      // The answer broke while it was made: the client sees a cut transfer,
      // as it would have without the tag.
      w.stream = [](const BodyWriter&) { return false; };
      return;
    }
    w.stream = nullptr;
    w.body = std::move(body);
  }
  const std::string tag = EntityTag(w.body);
  w.SetHeader("ETag", tag);
  if (ifNoneMatch && TagListed(*ifNoneMatch, tag)) {
    w.status = 304;
    w.body.clear();
    w.DelHeader("Content-Type");
  }
}
