#include "conditional.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// A 64-bit hash that takes the body 32 bytes a step in four independent
// lanes of 8 bytes (the xxHash64 function, seed 0). Every input bit reaches
// every output bit, so bodies that differ anywhere, in any number of places,
// get different tags but for chance (one in 2^64). Roughly ten times fewer
// instructions per byte than hashing a byte at a time.
constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

uint64_t Rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }
uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Round(uint64_t acc, uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }
uint64_t Merge(uint64_t h, uint64_t lane) { return (h ^ Round(0, lane)) * kP1 + kP4; }

uint64_t BodyHash(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const unsigned char* const end = p + body.size();
  uint64_t h;
  if (body.size() >= 32) {
    uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    for (; end - p >= 32; p += 32) {
      v1 = Round(v1, Load64(p));
      v2 = Round(v2, Load64(p + 8));
      v3 = Round(v3, Load64(p + 16));
      v4 = Round(v4, Load64(p + 24));
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    h = Merge(Merge(Merge(Merge(h, v1), v2), v3), v4);
  } else {
    h = kP5;
  }
  h += body.size();
  for (; end - p >= 8; p += 8) h = Rotl(h ^ Round(0, Load64(p)), 27) * kP1 + kP4;
  if (end - p >= 4) {
    h = Rotl(h ^ (Load32(p) * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = Rotl(h ^ (*p * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

}  // namespace

std::string EntityTag(std::string_view body) {
  uint64_t h = BodyHash(body);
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
