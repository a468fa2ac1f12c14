/*
 * Keeps a response's header list and builds the plain-text error answer; replacing, deleting and
 * finding a header all go through SameName, so a different casing still hits the same entry.
 */
#include "http_types.h"

#include <algorithm>

bool SameName(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  // Erasing comes first, so `value` must not point into the entry being replaced.
  DelHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
}

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (SameName(h.first, name)) return &h.second;
  // A found pointer lasts only until the header list changes.
  return nullptr;
}

void WriteError(HttpResponse& w, int status, std::string_view message, bool begun) {
  if (!begun) {
    w.status = status;
    // The body is replaced, so an earlier length would no longer fit.
    w.DelHeader("Content-Length");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.body.clear();
  }
  w.body.append(message);
  w.body.push_back('\n');
}
