/*
 * Receives datagrams on a Unix socket bound in a temporary folder that lives as long as the
 * object. The filtered wait is built on the single receive and shares one deadline across
 * messages. If set-up fails, the test is marked as failed and the object can still be used and
 * destroyed.
 */
#include "notify_socket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

NotifySocket::NotifySocket() {
  char tmpl[] = "/tmp/vantrel-notify-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  // Set only once the folder exists, so the destructor has nothing to remove after a failed
  // mkdtemp.
  dir_ = tmpl;
  path_ = dir_ + "/notify";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "notify socket " << path_ << ": " << strerror(errno);
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) close(fd_);
  // The socket file goes first because rmdir removes only an empty folder.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
  // poll skips a negative descriptor, so without a socket this waits out the timeout and returns
  // nullopt.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> NotifySocket::WaitFor(const std::string& text,
                                                 std::chrono::milliseconds timeout,
                                                 std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed for each message, so a stream of other messages cannot stretch the wait: with 100
    // ms allowed and a message after 60, 40 remain.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> m = Receive(left);
    if (!m) return std::nullopt;
    if (seen) *seen += *m + "\n";
    if (m->find(text) != std::string::npos) return m;
  }
}
