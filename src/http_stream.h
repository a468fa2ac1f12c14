// The HTTP port's connection as Beast and Asio read and write it: the
// TimedSocket (http_socket.h) as a synchronous Asio stream, TLS over it when
// the port speaks HTTPS, the writing of a streamed body and the graceful
// close. Private to the HTTP server (http_server.cpp); each object is used by
// the one thread that serves its connection.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>  // before Asio: Boost 1.74 needs it under C++20

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "http_socket.h"
#include "http_types.h"

namespace http_stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a closing connection keeps reading what the peer still sends, so
// that unread input does not reset the connection before our answer is read.
inline constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds(1);

// The connection's socket (http_socket.h) as Beast and Asio read and write
// it: a wait that runs out fails with asio::error::timed_out.
class TimedStream {
 public:
  explicit TimedStream(int fd) : socket_(fd) {}

  TimedSocket& socket() { return socket_; }

  // The four calls Beast and Asio make of a synchronous stream.
  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    return Transfer(buffers, true, ec);
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return TransferOrThrow(buffers, true);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return Transfer(buffers, false, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return TransferOrThrow(buffers, false);
  }

 private:
  template <typename Buffers>
  size_t TransferOrThrow(const Buffers& buffers, bool reading) {
    error_code ec;
    const size_t n = Transfer(buffers, reading, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <typename Buffers>
  size_t Transfer(const Buffers& buffers, bool reading, error_code& ec) {
    ec = {};
    std::array<iovec, 16> iov;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    int err = 0;
    const ssize_t n = socket_.Transfer(iov.data(), count, reading, err);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = asio::error::eof;
    } else if (err == ETIMEDOUT) {
      ec = asio::error::timed_out;
    } else {
      ec = error_code(err, boost::system::system_category());
    }
    return 0;
  }

  TimedSocket socket_;
};

// The connection's TimedStream as the next layer of Asio's TLS stream: its
// reads and writes, and the socket for the executor that Asio asks for.
class TlsLayer {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  TlsLayer(TimedStream& timed, tcp::socket& socket) : timed_(&timed), socket_(&socket) {}

  lowest_layer_type& lowest_layer() { return *socket_; }
  const lowest_layer_type& lowest_layer() const { return *socket_; }
  executor_type get_executor() { return socket_->get_executor(); }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    return timed_->read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return timed_->read_some(buffers);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return timed_->write_some(buffers, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return timed_->write_some(buffers);
  }

 private:
  TimedStream* timed_;
  tcp::socket* socket_;
};

// What a connection's requests are read from and its answers written to:
// the TimedStream itself, or TLS over it (HTTPS). Every wait of either is
// bounded by the TimedSocket's limits.
class ConnStream {
 public:
  ConnStream(tcp::socket& socket, std::shared_ptr<asio::ssl::context> tls)
      : timed_(socket.native_handle()), context_(std::move(tls)) {
    if (context_) tls_.emplace(TlsLayer(timed_, socket), *context_);
  }

  TimedSocket& socket() { return timed_.socket(); }
  bool secure() const { return tls_.has_value(); }

  // The server's side of the TLS handshake; nothing without TLS.
  error_code Handshake() {
    error_code ec;
    if (tls_) tls_->handshake(asio::ssl::stream_base::server, ec);
    return ec;
  }
  // Sends TLS's close_notify (waiting at most the socket's limits for the
  // peer's); nothing without TLS.
  void Shutdown() {
    if (!tls_) return;
    error_code ec;
    tls_->shutdown(ec);
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : timed_.read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return tls_ ? tls_->read_some(buffers) : timed_.read_some(buffers);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : timed_.write_some(buffers, ec);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    return tls_ ? tls_->write_some(buffers) : timed_.write_some(buffers);
  }

 private:
  TimedStream timed_;
  const std::shared_ptr<asio::ssl::context> context_;  // outlives tls_
  std::optional<asio::ssl::stream<TlsLayer>> tls_;
};

// What became of writing a response: written whole, failed (the client is
// gone: `ec`), or a streamed body that its producer ended broken.
struct WriteOutcome {
  error_code ec;
  bool broken = false;
};

// Writes a streamed body: each piece as one chunk (HTTP/1.1) or as it is
// (HTTP/1.0, where the close ends the body), then the final chunk once the
// producer says the body is complete.
WriteOutcome WriteStream(ConnStream& socket, const HttpResponse& res, unsigned version);

// Ends our side (with TLS, its close_notify first), reads and drops what
// the peer still sends for a short while, then closes.
void CloseGracefully(ConnStream& stream, tcp::socket& socket);

}  // namespace http_stream
