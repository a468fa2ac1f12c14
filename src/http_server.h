// The HTTP/1.x server with one thread per connection: reads requests, hands
// each to a router (router.h; the process's routes are in api.h) and writes
// the response, within the limits on connections and waiting (HttpLimits).
// A router is only read while serving; a listener is owned by the thread that
// serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http_types.h"
#include "router.h"
#include "status.h"

// What the clients of the HTTP port may hold, so that no number of them can
// take every thread and descriptor or keep one for ever.
struct HttpLimits {
  // Connections served at once; one more is answered 503 and closed.
  size_t maxConnections = 1024;
  // A connection that begins no request for this long, before its first
  // request or between requests, is closed. A request body being read or an
  // answer being written that moves no byte for this long ends it too.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // A request whose header has not arrived whole this long after its first
  // byte is answered 408 and its connection closed.
  std::chrono::milliseconds headerTimeout = std::chrono::minutes(1);
};

// The connection cap for an open-file limit: a quarter of it, at least 16
// and at most 1024.
size_t DefaultMaxConnections(int64_t openFileLimit);

// The limits from VANTREL_HTTP_MAX_CONNECTIONS (default
// DefaultMaxConnections(openFileLimit)), VANTREL_HTTP_IDLE_TIMEOUT (seconds,
// default 300) and VANTREL_HTTP_HEADER_TIMEOUT (seconds, default 60); each a
// whole number above 0. Errors name the setting and its text.
Result<HttpLimits> LoadHttpLimits(const std::function<const char*(const char*)>& getenv,
                                  int64_t openFileLimit);

// Prints the start line, listens on `address` (":10001" = every local
// address, IPv4 and IPv6) and serves with `router` within `limits` until
// serving fails; returns that error. Never returns success.
Status StartHTTPServer(const std::string& address, const Router& router,
                       const HttpLimits& limits);

// The HTTP port's listening socket (listener.h) with the I/O context its
// connections share. Move-only; closed when destroyed.
class HttpListener {
 public:
  // Listener::Open; errors read "监听 <address> 失败: <reason>".
  static Result<HttpListener> Listen(const std::string& address);

  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();

  int port() const;  // the bound port

 private:
  friend Status ServeHTTP(HttpListener& listener, const Router& router, const HttpLimits& limits);
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Accepts connections on `listener` for ever, each served by `router` in a
// thread of its own within `limits`; returns only the accept error that ends
// serving. `router` must outlive every connection.
Status ServeHTTP(HttpListener& listener, const Router& router, const HttpLimits& limits = {});

// Serves one connected stream socket `fd` (a TCP connection, or one end of a
// socketpair) with `router` on the calling thread, as an accepted connection
// is served (with `limits`' time-outs), and closes it. For tests that drive
// the server without a port.
void ServeHTTPConnection(int fd, const Router& router, const HttpLimits& limits = {});
