#include "http_stream.h"

#include <cstdio>
#include <string_view>

#include <boost/asio/write.hpp>

namespace http_stream {

using SteadyClock = std::chrono::steady_clock;

// Writes a streamed body: each piece as one chunk (HTTP/1.1) or as it is
// (HTTP/1.0, where the close ends the body), then the final chunk once the
// producer says the body is complete.
WriteOutcome WriteStream(ConnStream& socket, const HttpResponse& res, unsigned version) {
  error_code ec;
  const BodyWriter write = [&](std::string_view piece) {
    if (ec) return false;
    if (piece.empty()) return true;
    if (version < 11) {
      asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
      return !ec;
    }
    char size[24];
    const int n = snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::array<asio::const_buffer, 3> buffers{asio::buffer(size, static_cast<size_t>(n)),
                                              asio::buffer(piece.data(), piece.size()),
                                              asio::buffer("\r\n", 2)};
    asio::write(socket, buffers, ec);
    return !ec;
  };
  const bool complete = res.stream(write);
  if (ec) return {ec};
  if (!complete) return {{}, true};
  if (version >= 11) asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
  return {ec};
}

// Ends our side (with TLS, its close_notify first), reads and drops what
// the peer still sends for a short while, then closes.
void CloseGracefully(ConnStream& stream, tcp::socket& socket) {
  if (stream.secure()) {
    stream.socket().Limit(kLingerTime, SteadyClock::now() + kLingerTime);
    stream.Shutdown();
  }
  DrainBeforeClose(socket.native_handle(), kLingerTime);
  error_code ec;
  socket.close(ec);
}

}  // namespace http_stream
