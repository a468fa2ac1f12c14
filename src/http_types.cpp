/*
 * Keeps a response's headers and turns them into the text sent ahead of the body. SameName decides
 * every name match, so setting, removing and finding a header agree on what counts as the same
 * one. WriteError and PlainResponse build their plain-text answers with the same setters.
 * ResponseHead leaves the response unchanged, and the Date text cached per thread is the only
 * state kept between calls.
 */
#include "http_types.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", remade once a second per thread.
const std::string& HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The -1 makes the first call on a thread format the text. Being per thread, the cache needs no
  // lock, but a returned reference sees its text change when a later call remakes it.
  thread_local time_t cachedAt = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    tm t{};
    gmtime_r(&now, &t);
    char buf[40];
    // Fixed English names keep the date independent of the locale. tm_year counts from 1900, so 94
    // prints as 1994.
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
             kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    text = buf;
    cachedAt = now;
  }
  return text;
}

// Header lines the server writes itself, whatever a handler set.
bool ServerOwnedHeader(std::string_view name) {
  return SameName(name, "Content-Length") || SameName(name, "Transfer-Encoding") ||
         SameName(name, "Connection");
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  // Adding 32 turns 'A' (65) into 'a' (97); bytes outside A to Z compare exactly, whatever the
  // locale.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  // Removes every header of that name, duplicates included. `name` and `value` must not view this
  // response's own headers, which may be destroyed or moved before the copy below.
  DelHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::DelHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
}

// Gives the first match; the pointer holds only until `headers` changes.
const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (SameName(h.first, name)) return &h.second;
  return nullptr;
}

void WriteError(HttpResponse& w, int status, std::string_view message, bool begun) {
  if (!begun) {
    w.status = status;
    w.DelHeader("Content-Length");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.body.clear();
  }
  w.body.append(message);
  w.body.push_back('\n');
}

HttpResponse PlainResponse(int status, std::string_view text) {
  HttpResponse res;
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text) + "\n";
  return res;
}

std::string ResponseHead(const HttpResponse& res, std::string_view reason, unsigned version,
                         bool keepAlive) {
  std::string head;
  head.reserve(256);
  // The status line stays the same for a version 10 client; `version` affects only the lines after
  // the headers.
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason;
  head += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.headers) {
    if (ServerOwnedHeader(name)) continue;
    hasDate = hasDate || SameName(name, "Date");
    head += name;
    head += ": ";
    // A line break inside a value would otherwise end the header early and start another.
    for (char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
    head += "\r\n";
  }
  if (!hasDate) {
    head += "Date: ";
    head += HttpDate();
    head += "\r\n";
  }
  if (!res.stream && res.status != 304) {  // a 304 has no body and names no length
    head += "Content-Length: ";
    head += std::to_string(res.body.size());
    head += "\r\n";
  } else if (version >= 11) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  // HTTP/1.1 connections persist by default, so only closing is announced; a version 10 client
  // must be told of keep-alive.
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}
