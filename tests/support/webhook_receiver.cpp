/*
 * Serves one connection at a time on a background thread: Loop accepts, Serve reads one request up
 * to its Content-Length, records it and sends the scripted reply. The script is filled before the
 * thread starts; the recorded requests are shared with the test thread under mu_, and got_ wakes
 * WaitFor after each new one. The destructor joins the thread before it closes the listening
 * socket, so Loop never polls a closed descriptor.
 */
#include "webhook_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// Starts looking after the first CRLF, so the request line is never taken for a header. Names
// match in any case: "\r\ncontent-length: 12\r\n" gives "12" for "Content-Length". A missing
// header gives "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 &&
        head.compare(pos + name.size(), 1, ":") == 0) {
      size_t start = pos + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

}  // namespace

WebhookReceiver::WebhookReceiver(std::vector<int> statuses) {
  for (int s : statuses) replies_.push_back(Reply{s, ""});
  listenFd_ = ListenOnLoopback(16, port_, "webhook receiver");
  if (listenFd_ < 0) return;
  thread_ = std::thread(&WebhookReceiver::Loop, this);
}

WebhookReceiver::WebhookReceiver(Script script) : replies_(std::move(script.replies)) {
  listenFd_ = ListenOnLoopback(16, port_, "webhook receiver");
  if (listenFd_ < 0) return;
  thread_ = std::thread(&WebhookReceiver::Loop, this);
}

WebhookReceiver::~WebhookReceiver() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::string WebhookReceiver::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<WebhookReceiver::Request> WebhookReceiver::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

bool WebhookReceiver::WaitFor(size_t n) const {
  MutexLock lock(mu_);
  // The deadline is fixed once, so wake-ups for earlier requests do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests_.size() < n) {
    if (!got_.WaitUntil(mu_, deadline)) return requests_.size() >= n;
  }
  return true;
}

void WebhookReceiver::Loop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The short time-out lets the loop see stopping_ even when nobody connects; a blocking accept
    // would hang the destructor's join.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void WebhookReceiver::Serve(int fd) {
  std::string data;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t need = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The 4 is the blank line's "\r\n\r\n": with headEnd 60 and a Content-Length of 11, the
    // request is complete at 75 bytes.
    if (headEnd != std::string::npos && data.size() >= headEnd + 4 + need) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
      // Adding 2 keeps the CRLF that ends the last header. Without a Content-Length, strtoul reads
      // "" as 0 and no body is awaited.
      need = std::strtoul(HeaderValue(data.substr(0, headEnd + 2), "Content-Length").c_str(),
                          nullptr, 10);
    }
  }
  if (headEnd == std::string::npos) return;
  Request r;
  r.requestLine = data.substr(0, data.find("\r\n"));
  r.contentType = HeaderValue(data.substr(0, headEnd + 2), "Content-Type");
  r.userAgent = HeaderValue(data.substr(0, headEnd + 2), "User-Agent");
  r.signature = HeaderValue(data.substr(0, headEnd + 2), "X-Vantrel-Signature");
  r.body = data.substr(headEnd + 4, need);
  Reply reply;
  {
    MutexLock lock(mu_);
    // The index is taken before the push: with {500, 200}, request 0 gets 500 and each later one
    // 200. An empty script leaves the default 200.
    const size_t i = requests_.size();
    if (!replies_.empty()) reply = replies_[std::min(i, replies_.size() - 1)];
    requests_.push_back(std::move(r));
  }
  // Waiters wake before the answer is sent, so WaitFor returning does not mean that the sender has
  // seen its reply.
  got_.SignalAll();
  const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                             " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                             "\r\nConnection: close\r\n\r\n" + reply.body;
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}
