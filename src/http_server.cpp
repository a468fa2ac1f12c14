#include "http_server.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>  // before Asio: Boost 1.74 needs it under C++20

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "answer_buffer.h"
#include "http_port.h"
#include "http_socket.h"
#include "http_stream.h"
#include "http_tls.h"
#include "listener.h"
#include "logger.h"
#include "metrics.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using http_stream::CloseGracefully;
using http_stream::ConnStream;
using http_stream::kLingerTime;
using http_stream::WriteOutcome;
using http_stream::WriteStream;

namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr size_t kKeptBuffer = 64 << 10;  // read buffer kept between requests
constexpr size_t kFirstRead = 16 << 10;   // a TLS record's plaintext at most

WriteOutcome WriteResponse(ConnStream& socket, const HttpResponse& res, unsigned version,
                           bool keepAlive, bool headRequest) {
  const beast::string_view reason = http::obsolete_reason(http::int_to_status(res.status));
  const std::string head =
      ResponseHead(res, std::string_view(reason.data(), reason.size()), version, keepAlive);
  std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head), headRequest ? asio::const_buffer() : asio::buffer(res.body)};
  error_code ec;
  asio::write(socket, buffers, ec);
  if (ec || !res.stream || headRequest) return {ec};
  return WriteStream(socket, res, version);
}

// An error of the request's syntax (answered with 400), as against the peer
// going away (answered with nothing).
bool IsMalformed(const error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool IsHeadersTooLarge(const error_code& ec) { return ec == http::error::header_limit; }

// The request parser: Beast's own syntax rules (request line, fields,
// Content-Length and chunked framing, keep-alive), with the header kept in
// plain strings rather than in Beast's field store, which refuses one field
// over 64 KiB. So any field fits up to the whole header's limit. The body is
// kept up to kMaxRequestBody bytes; the rest of a longer one is read and
// dropped.
class RequestParser final : public http::basic_parser<true> {
 public:
  http::verb method() const { return method_; }
  const std::string& methodString() const { return methodString_; }
  const std::string& target() const { return target_; }
  unsigned version() const { return version_; }
  const std::string& expect() const { return expect_; }
  // Every field as received, name and value, in order.
  std::vector<std::pair<std::string, std::string>>& fields() { return fields_; }
  std::string& body() { return body_; }
  bool bodyTooLarge() const { return bodyTooLarge_; }

  // True when the request has no Transfer-Encoding, or exactly one whose
  // value is "chunked" (any letter case, blanks around it allowed).
  // "chunked, gzip", "gzip" and "chunked, chunked" are not.
  bool PlainChunkedOrNone() const {
    if (transferEncodings_ == 0) return true;
    std::string_view value = transferEncoding_;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return transferEncodings_ == 1 && SameName(value, "chunked");
  }

 private:
  static std::string Text(beast::string_view s) { return std::string(s.data(), s.size()); }

  void on_request_impl(http::verb method, beast::string_view methodString,
                       beast::string_view target, int version, error_code&) override {
    method_ = method;
    methodString_ = Text(methodString);
    target_ = Text(target);
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;  // never called for a request parser
  }
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     error_code&) override {
    if (name == http::field::transfer_encoding) {
      ++transferEncodings_;
      transferEncoding_ = Text(value);
    } else if (name == http::field::expect && expect_.empty()) {
      expect_ = Text(value);
    }
    fields_.emplace_back(Text(nameString), Text(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return Keep(body); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return Keep(body);
  }
  std::size_t Keep(beast::string_view piece) {
    if (bodyTooLarge_) return piece.size();
    if (body_.size() + piece.size() > kMaxRequestBody) {
      bodyTooLarge_ = true;
      std::string().swap(body_);
    } else {
      body_.append(piece.data(), piece.size());
    }
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  http::verb method_ = http::verb::unknown;
  std::string methodString_;
  std::string target_;
  unsigned version_ = 11;
  std::string expect_;
  std::string transferEncoding_;
  int transferEncodings_ = 0;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::string body_;
  bool bodyTooLarge_ = false;
};

// An accepted connection with the I/O context it belongs to; the socket goes
// first when the connection is destroyed.
struct Connection {
  std::shared_ptr<asio::io_context> ioc;
  tcp::socket socket;
};

bool IsTimeout(const error_code& ec) { return ec == asio::error::timed_out; }

void ServeRequests(tcp::socket& connection, const Router& router, const HttpLimits& limits,
                   const HttpPlace& place, const std::string& peer,
                   std::shared_ptr<asio::ssl::context> tls) {
  ConnStream socket(connection, std::move(tls));
  beast::flat_buffer buffer;
  metrics::ServerFigures& figures = metrics::Server();
  uint64_t accepted = place.ticket;  // the first wait's, taken when accepted
  if (socket.secure()) {
    // The handshake is bound like a request's header; a client that speaks
    // anything else (plain HTTP) gets TLS's alert or the close.
    socket.socket().Limit(limits.headerTimeout, SteadyClock::now() + limits.headerTimeout);
    // Meanwhile the connection counts as waiting (from its accept on), so
    // one that never ends its handshake can make room at the cap.
    if (socket.Handshake()) {
      figures.httpTlsHandshakeFailures.Add();
      // Off the list before the close (the descriptor's number is reused).
      WaitingTicket(place.waiting, connection.native_handle(), std::exchange(accepted, 0)).Leave();
      DrainBeforeClose(connection.native_handle(), kLingerTime);
      return;
    }
  }
  for (;;) {
    WaitingTicket waiting(place.waiting, connection.native_handle(), std::exchange(accepted, 0));
    // No request begun for the idle time: the connection is closed (a
    // request already waiting in the buffer is served at once). Under TLS
    // the socket cannot tell: records already read may hold the request, so
    // the wait is a read of the request's first bytes.
    bool idle = false;
    if (buffer.size() == 0 && socket.secure()) {
      socket.socket().Limit(limits.idleTimeout, SteadyClock::now() + limits.idleTimeout);
      error_code first;
      buffer.commit(socket.read_some(buffer.prepare(kFirstRead), first));
      if (first && !IsTimeout(first)) return;  // the peer's end, or a broken connection
      idle = IsTimeout(first);
    } else if (buffer.size() == 0) {
      idle = !socket.socket().WaitReadable(limits.idleTimeout);
    }
    if (idle) {
      // Off the list before the close: once the number is free another
      // socket may get it, and an eviction must not find it here.
      waiting.Leave();
      figures.httpIdleClosed.Add();
      CloseGracefully(socket, connection);
      return;
    }
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    // Bodies are held only up to kMaxRequestBody (the parser's Keep). (Beast
    // 1.74 compares a Content-Length with a disabled limit as exceeding it,
    // so no boost::none here.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    error_code ec;
    socket.socket().Limit(limits.headerTimeout, SteadyClock::now() + limits.headerTimeout);
    http::read_header(socket, buffer, parser, ec);
    waiting.Leave();
    // Everything after the header (a body, the answer) may wait as long as
    // an idle connection, but only while no byte moves.
    socket.socket().Limit(limits.idleTimeout);
    if (IsHeadersTooLarge(ec)) {
      WriteResponse(socket, PlainResponse(431, "431 Request Header Fields Too Large"), 11, false,
                    false);
      CloseGracefully(socket, connection);
      return;
    }
    if (IsTimeout(ec)) {
      figures.httpHeaderTimeouts.Add();
      LogSlowRequest(SlowPart::kHeader, peer);
      WriteResponse(socket, PlainResponse(408, "408 Request Timeout"), 11, false, false);
      CloseGracefully(socket, connection);
      return;
    }
    if (ec) {
      if (IsMalformed(ec)) {
        WriteResponse(socket, PlainResponse(400, "400 Bad Request"), 11, false, false);
        CloseGracefully(socket, connection);
      }
      return;
    }

    const auto arrived = std::chrono::steady_clock::now();
    if (!parser.PlainChunkedOrNone()) {
      // The only transfer coding we decode is chunked alone; anything else
      // would be read with the wrong framing.
      WriteResponse(socket, PlainResponse(501, "501 Not Implemented"), 11, false, false);
      CloseGracefully(socket, connection);
      return;
    }
    if (place.probesOnly && !IsProbeRequest(parser.target(), limits.probePaths)) {
      // Above the cap only the probes are answered.
      figures.httpRefused.Add();
      HttpResponse refusal = PlainResponse(503, "503 Service Unavailable");
      refusal.SetHeader("Retry-After", "1");
      WriteResponse(socket, refusal, 11, false, false);
      CloseGracefully(socket, connection);
      return;
    }
    const unsigned version = parser.version();  // 10 or 11: the parser refuses others
    bool keepAlive = parser.keep_alive() && !place.probesOnly;
    const bool headRequest = parser.method() == http::verb::head;

    if (!parser.is_done()) {
      // A connection in a body makes room at the cap like one in a header.
      WaitingTicket inBody(place.waiting, connection.native_handle());
      if (version >= 11 && SameName(parser.expect(), "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(socket, asio::buffer(kContinue, sizeof kContinue - 1), ec);
        if (ec) return;
      }
      // The body is read through the parser, which keeps what fits, at no
      // less than the lowest rate.
      const auto window = limits.bodyRateWindow;
      socket.socket().RequireRate(
          static_cast<size_t>(limits.minBodyRate * window.count() / 1000), window);
      http::read(socket, buffer, parser, ec);
      const bool tooSlow = socket.socket().RateMissed();
      socket.socket().RequireRate(0, window);
      inBody.Leave();
      if (ec) {
        if (IsTimeout(ec)) {
          (tooSlow ? figures.httpBodyTimeouts : figures.httpStalled).Add();
          LogSlowRequest(SlowPart::kBody, peer);
          WriteResponse(socket, PlainResponse(408, "408 Request Timeout"), 11, false, false);
          CloseGracefully(socket, connection);
          return;
        }
        if (IsMalformed(ec)) {
          WriteResponse(socket, PlainResponse(400, "400 Bad Request"), 11, false, false);
          CloseGracefully(socket, connection);
        }
        return;
      }
    }

    HttpRequest request;
    request.method = parser.methodString();
    request.target = parser.target();
    request.peer = peer;
    request.headers = std::move(parser.fields());
    request.body = std::move(parser.body());
    request.bodyTooLarge = parser.bodyTooLarge();

    HttpResponse response;
    try {
      // A target that is not a path is answered with 400 and ends the connection.
      if (!router.Serve(response, request)) keepAlive = false;
    } catch (const std::exception& e) {
      DefaultLogger.Printf("处理HTTP请求 %s 时出现异常: %s", EscapeForLog(request.target),
                               e.what());
      response = PlainResponse(500, "500 Internal Server Error");
      keepAlive = false;
    }

    // A streamed body of HTTP/1.0 ends with the connection.
    if (response.stream && version < 11) keepAlive = false;
    const WriteOutcome written = WriteResponse(socket, response, version, keepAlive, headRequest);
    // The body's memory stays with this thread for its next answer.
    KeepAnswerBuffer(std::move(response.body));
    figures.http.Record(
        response.route, response.status,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count());
    if (written.ec) {
      if (IsTimeout(written.ec)) figures.httpStalled.Add();
      // The client is gone or the connection broke: there is nobody left to
      // answer with an error, so the failure is only logged.
      if (response.writeFailureLog) {
        DefaultLogger.Printf(*response.writeFailureLog,
                               Status::Error("write: " + written.ec.message()));
      }
      return;
    }
    if (written.broken) {
      // Reset rather than closed: an HTTP/1.0 client, whose body ends with
      // the connection, must not take the cut body for a whole one.
      error_code ignored;
      connection.set_option(asio::socket_base::linger(true, 0), ignored);
      return;
    }
    if (!keepAlive) {
      CloseGracefully(socket, connection);
      return;
    }
    // A large header must not keep its buffer for the connection's life.
    if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
  }
}

void ServeConnection(Connection connection, const Router* router, const HttpLimits& limits,
                     const HttpPlace& place, const std::string& peer,
                     std::shared_ptr<asio::ssl::context> tls) noexcept {
  try {
    ServeRequests(connection.socket, *router, limits, place, peer, std::move(tls));
  } catch (const std::exception& e) {
    DefaultLogger.Printf("HTTP连接处理异常: %s", e.what());
  } catch (...) {
    DefaultLogger.Println("HTTP连接处理异常: 未知异常");
  }
}

// Serves an accepted connection on the thread started for it.
void ServeAccepted(const std::shared_ptr<asio::io_context>& ioc,
                   std::unique_ptr<AcceptedConnection> accepted, const Router& router,
                   const HttpLimits& limits, const HttpPlace& place,
                   const std::shared_ptr<HttpTls>& tls) {
  Connection connection{ioc, tcp::socket(*ioc)};
  const auto protocol = accepted->peer.ss_family == AF_INET ? tcp::v4() : tcp::v6();
  error_code ec;
  connection.socket.assign(protocol, accepted->fd.get(), ec);
  if (ec) {
    // `accepted` still owns the descriptor and closes it: off the list first.
    if (place.waiting != nullptr && place.ticket != 0) place.waiting->Leave(place.ticket);
    return;
  }
  accepted->fd.release();
  ServeConnection(std::move(connection), &router, limits, place,
                  PeerAddressText(reinterpret_cast<const sockaddr*>(&accepted->peer),
                                  accepted->peerLength),
                  tls ? tls->Current() : nullptr);
}

}  // namespace

struct HttpListener::Impl {
  std::shared_ptr<asio::io_context> ioc;
  Listener listener;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

int HttpListener::port() const { return impl_->listener.port(); }
AcceptBeat HttpListener::beat() const { return impl_->listener.beat(); }

Result<HttpListener> HttpListener::Listen(const std::string& address) {
  Result<Listener> listener = Listener::Open(address);
  if (!listener.ok()) return listener.status().Wrap("监听 " + address + " 失败: ");
  return HttpListener(std::make_unique<Impl>(
      Impl{std::make_shared<asio::io_context>(), std::move(listener.value())}));
}

Status ServeHTTP(HttpListener& listener, const Router& router, const HttpLimits& limits,
                 const std::shared_ptr<HttpTls>& tls) {
  HttpPort port(limits, [ioc = listener.impl_->ioc, router = &router, limits, tls](
                            std::unique_ptr<AcceptedConnection> conn, const HttpPlace& place) {
    ServeAccepted(ioc, std::move(conn), *router, limits, place, tls);
  });
  return AcceptConnections(listener.impl_->listener, port);
}

void ServeHTTPConnection(int fd, const Router& router, const HttpLimits& limits,
                         WaitingConnections* waiting, const std::shared_ptr<HttpTls>& tls) {
  auto ioc = std::make_shared<asio::io_context>();
  Connection connection{ioc, tcp::socket(*ioc)};
  UniqueFd owned(fd);
  error_code ec;
  connection.socket.assign(tcp::v6(), owned.get(), ec);
  if (ec) return;
  owned.release();  // the socket closes it now
  ServeConnection(std::move(connection), &router, limits, HttpPlace{waiting, 0, false}, "",
                  tls ? tls->Current() : nullptr);
}

Status StartHTTPServer(const std::string& address, const Router& router,
                       const HttpLimits& limits) {
  WriteStandardOutput("HTTP服务器已启动，正在监听 " + address + "\n");
  Result<HttpListener> listener = HttpListener::Listen(address);
  if (!listener.ok()) return listener.status();
  return ServeHTTP(listener.value(), router, limits);
}
