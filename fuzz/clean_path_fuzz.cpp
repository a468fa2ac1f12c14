// The clean-path rule and the redirect built from it. CleanPath against a
// second, lexical implementation of the rule (a leading "/", no empty, "."
// or ".." segments, ".." at the root staying at the root, a trailing slash
// kept); the clean form is a fixed point; EscapePath yields only characters
// a path may carry and decodes back to its input; so the redirect target
// requested again reaches a handler instead of redirecting once more. A
// request target in origin form splits into path and query as written.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "router.h"

namespace {

// Lexical cleaning of a rooted path, one byte at a time.
std::string Lexical(std::string_view in) {
  std::string p = in.empty() || in[0] != '/' ? "/" + std::string(in) : std::string(in);
  std::string out = "/";
  size_t r = 1;
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        out.pop_back();
        while (out.size() > 1 && out.back() != '/') out.pop_back();
        if (out.size() > 1) out.pop_back();  // the slash before the dropped segment
      }
    } else {
      if (out.size() > 1) out += '/';
      while (r < n && p[r] != '/') out += p[r++];
    }
  }
  if (p.back() == '/' && out != "/") out += '/';
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) return false;
    out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
    i += 2;
  }
  return true;
}

bool PathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~$&+,/:;=@%").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::string detail = "input: " + Printable(input);

  const std::string clean = CleanPath(input);
  FUZZ_CHECK(clean == Lexical(input),
             detail + "\ngot: " + Printable(clean) + "\nwant: " + Printable(Lexical(input)));
  FUZZ_CHECK(CleanPath(clean) == clean, detail + "\nnot a fixed point: " + Printable(clean));

  const std::string escaped = EscapePath(clean);
  for (char c : escaped) FUZZ_CHECK(PathCharacter(c), detail + "\nescaped: " + Printable(escaped));
  std::string decoded;
  FUZZ_CHECK(PercentDecode(escaped, decoded) && decoded == clean,
             detail + "\nescaped: " + Printable(escaped));

  // The redirect's target, requested again.
  Result<RequestTarget> again = ParseRequestTarget(escaped);
  FUZZ_CHECK(again.ok(), detail + "\n" + again.status().message());
  FUZZ_CHECK(again->path == clean && again->rawQuery.empty() && CleanPath(again->path) == again->path,
             detail + "\nredirect target: " + Printable(escaped));

  // The input as a request target in origin form.
  if (!input.empty() && input[0] == '/') {
    Result<RequestTarget> t = ParseRequestTarget(input);
    size_t q = input.find('?');
    std::string_view rawPath = input.substr(0, q);
    std::string path;
    bool decodable = PercentDecode(rawPath, path);
    FUZZ_CHECK(t.ok() == decodable, detail + "\n" + t.status().message());
    if (t.ok()) {
      FUZZ_CHECK(t->rawPath == rawPath && t->path == path, detail);
      FUZZ_CHECK(t->rawQuery == (q == std::string_view::npos ? "" : input.substr(q + 1)), detail);
    }
  }
  return 0;
}
