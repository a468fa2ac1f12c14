// The HTTP/1.x server with one thread per connection: reads requests, hands
// each to a router (router.h; the process's routes are in api.h) and writes
// the response, within the limits on connections and waiting (http_limits.h;
// the cap and the waiting list are http_port.h's, the socket http_socket.h's,
// the socket as Asio's stream, with or without TLS, http_stream.h's).
// A router is only read while serving; a listener is owned by the thread that
// serves it.
#pragma once

#include <memory>
#include <string>

#include "http_limits.h"
#include "http_types.h"
#include "listener.h"
#include "router.h"
#include "status.h"

class WaitingConnections;  // http_port.h
class HttpTls;             // http_tls.h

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
  AcceptBeat beat() const;  // the accept loop's (listener.h)

 private:
  friend Status ServeHTTP(HttpListener& listener, const Router& router, const HttpLimits& limits,
                          const std::shared_ptr<HttpTls>& tls);
  struct Impl;
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Accepts connections on `listener`, each served by `router` in a thread of
// its own within `limits`; returns the accept error that ends serving, or Ok
// after a graceful stop. With `tls` every connection speaks HTTPS only
// (TLS 1.2 and later, the context current at its start): its handshake must
// end within the header time-out, and a client that does not begin one (plain
// HTTP) is closed. `router` must outlive every connection.
Status ServeHTTP(HttpListener& listener, const Router& router, const HttpLimits& limits = {},
                 const std::shared_ptr<HttpTls>& tls = nullptr);

// Serves one connected stream socket `fd` (a TCP connection, or one end of a
// socketpair) with `router` on the calling thread, as an accepted connection
// is served (with `limits`' time-outs, and among `waiting` while it waits
// when given), and closes it. For tests that drive the server without a port.
void ServeHTTPConnection(int fd, const Router& router, const HttpLimits& limits = {},
                         WaitingConnections* waiting = nullptr,
                         const std::shared_ptr<HttpTls>& tls = nullptr);
