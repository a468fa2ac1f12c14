/*
 * Relays bytes between each client and an upstream server, and breaks the connection at a chosen
 * command packet. AcceptLoop opens one upstream connection per client and gives the pair to a Pump
 * thread, which rebuilds whole client packets and asks TakeFault about each command. The armed
 * fault is shared by all connections under mu_, so whichever pump meets the command first uses it
 * up. The loops poll with a 50 ms limit so that they notice stopping_.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "test_support.h"

namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Waits until `fd` is readable or `ms` pass; false when stopping or timed out.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up also counts as readable, and the recv that follows then reports it.
  return poll(&p, 1, ms) > 0;
}

void CloseBoth(int a, int b) {
  shutdown(a, SHUT_RDWR);
  shutdown(b, SHUT_RDWR);
  close(a);
  close(b);
}

}  // namespace

FaultProxy::FaultProxy(std::string upstreamHost, int upstreamPort)
    : upstreamHost_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
  listenFd_ = ListenOnLoopback(64, port_, "fault proxy");
  if (listenFd_ < 0) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // The acceptor is joined first, so no pump can be added after the swap. The pumps are joined
  // without mu_, because TakeFault needs it and a pump waiting for it would never finish.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    MutexLock lock(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  if (listenFd_ >= 0) close(listenFd_);
}

void FaultProxy::Arm(uint8_t command, Fault fault, size_t bytes, int times) {
  MutexLock lock(mu_);
  // Replaces the earlier setting completely, including any uses it had left.
  armed_ = Armed{times, command, fault, bytes};
}

bool FaultProxy::TakeFault(uint8_t command, Armed& out) {
  MutexLock lock(mu_);
  // Test and decrement happen under one lock, so two connections can't both take the last use.
  if (armed_.times <= 0 || armed_.command != command) return false;
  out = armed_;
  --armed_.times;
  ++fired_;
  return true;
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    if (!WaitReadable(listenFd_, 50)) continue;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    // Needs a numeric IPv4 address; inet_pton looks up no names.
    inet_pton(AF_INET, upstreamHost_.c_str(), &addr.sin_addr);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) close(server);
      close(client);
      continue;
    }
    MutexLock lock(mu_);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void FaultProxy::Pump(int client, int server) {
  std::string fromClient;  // bytes of an incomplete client packet
  char buf[65536];
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, 50) <= 0) continue;
    if (p[1].revents) {
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !WriteAll(client, buf, static_cast<size_t>(n))) break;
    }
    if (!p[0].revents) continue;
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    fromClient.append(buf, static_cast<size_t>(n));
    // Pass on whole packets; act on the armed command packet.
    while (fromClient.size() >= 4) {
      const auto* h = reinterpret_cast<const unsigned char*>(fromClient.data());
      // The header is a three-byte little-endian length and a sequence number. Bytes 05 00 00 00
      // 03 announce 5 payload bytes, 9 in total, with sequence 0 starting a command and 03 as its
      // code. The length > 0 test below keeps h[4] inside the packet.
      size_t length = h[0] | (h[1] << 8) | (h[2] << 16);
      if (fromClient.size() < 4 + length) break;
      Armed fault;
      bool act = h[3] == 0 && length > 0 && TakeFault(h[4], fault);
      // Closed before forwarding, so the server never receives this command.
      if (act && fault.fault == Fault::kDropCommand) {
        CloseBoth(client, server);
        return;
      }
      if (!WriteAll(server, fromClient.data(), 4 + length)) {
        CloseBoth(client, server);
        return;
      }
      fromClient.erase(0, 4 + length);
      if (!act) continue;
      if (fault.fault == Fault::kLoseAnswer) {
        // Waits up to 10 seconds for the answer to begin, then closes without passing it on: the
        // server has the command, but the client can't tell.
        WaitReadable(server, 10000);
        CloseBoth(client, server);
        return;
      }
      // kCutAnswer: the first `bytes` of the answer, then the end.
      size_t left = fault.bytes;
      // Counts bytes across several reads, since one recv may return fewer than left.
      while (left > 0 && WaitReadable(server, 10000)) {
        ssize_t m = recv(server, buf, std::min(left, sizeof buf), 0);
        if (m <= 0 || !WriteAll(client, buf, static_cast<size_t>(m))) break;
        left -= static_cast<size_t>(m);
      }
      CloseBoth(client, server);
      return;
    }
  }
  CloseBoth(client, server);
}
