// Requests and responses as the HTTP handlers see them: plain values, built by
// the HTTP server for one request and owned by that request's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger.h"
#include "status.h"

struct HttpRequest {
  std::string method;
  std::string target;    // as sent: path and, if any, "?" and the query
  std::string peer;      // the client's address ("192.0.2.7:501"); empty when unknown
  // Set by the router from `target`:
  std::string rawPath;   // the path as sent, no query
  std::string path;      // the path with percent escapes decoded, no query
  std::string rawQuery;  // the query as sent, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pathParams;  // what a route's "{}" segments matched
  // The body, kept up to kMaxRequestBody bytes; a longer one is dropped
  // unread by any handler and flagged.
  std::string body;
  bool bodyTooLarge = false;
};
constexpr size_t kMaxRequestBody = 64 << 10;

// Hands one piece of a streamed body to the client; false once writing
// failed (the client is gone), after which nothing more is sent.
using BodyWriter = std::function<bool(std::string_view piece)>;

// A response: built whole in memory, or with a body that is produced while
// it is written. The server writes it after the handler.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body (`body` stays empty): called once the status line and
  // headers are out, it writes the pieces in order and returns true when the
  // body is complete. The server frames it as chunks (HTTP/1.1) or ends it by
  // closing (HTTP/1.0). False ends the response broken: no final chunk, the
  // connection reset, so the client sees a cut transfer, never a short body.
  std::function<bool(const BodyWriter& write)> stream;
  // Logged with the error when writing this response to the client fails;
  // nothing is logged when there is none.
  std::optional<LogFormatText<Status>> writeFailureLog;
  // The pattern of the route that answered (the router sets it); empty when
  // none did (a redirect, a refused target). Points into the router.
  std::string_view route;

  void SetHeader(std::string_view name, std::string_view value);  // replaces
  void DelHeader(std::string_view name);
  const std::string* Header(std::string_view name) const;  // case-insensitive
};

// Header names are equal ignoring ASCII case.
bool SameName(std::string_view a, std::string_view b);

// The error response form: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length, message + "\n".
// When a body was already begun (a partial page), the status and headers
// stand and the message with its line feed is appended to the body.
void WriteError(HttpResponse& w, int status, std::string_view message, bool begun = false);

// A plain answer of the server's own (a malformed request, an oversized
// header, a time-out): `status`, "text/plain; charset=utf-8", `text` and a
// line feed.
HttpResponse PlainResponse(int status, std::string_view text);

// The status line and header lines of `res` as the server sends them, the
// blank line included: "HTTP/1.1", the status and `reason`; the handler's
// headers (CR and LF in values sent as blanks) but for the ones the server
// writes itself (Content-Length, Transfer-Encoding, Connection); a Date
// unless the handler set one; the framing (the body's Content-Length, or
// chunked for a streamed body of HTTP/1.1; none for a 304); and Connection
// as `keepAlive` and `version` (10 or 11) need.
std::string ResponseHead(const HttpResponse& res, std::string_view reason, unsigned version,
                         bool keepAlive);
