// A small HTTP receiver on 127.0.0.1 for webhook tests: it answers each
// request with the next status (and body) of a script (the last one repeats),
// keeps the requests it got, and closes every connection after its answer. Thread-safe:
// the test thread reads what it received while the receiver's thread serves.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"

class WebhookReceiver {
 public:
  struct Reply {
    Reply() = default;
    Reply(int s, std::string b) : status(s), body(std::move(b)) {}
    int status = 200;
    std::string body;
  };
  explicit WebhookReceiver(std::vector<int> statuses);  // ADD_FAILURE if it cannot listen
  struct Script {
    std::vector<Reply> replies;
  };
  explicit WebhookReceiver(Script script);
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/hook") const;

  struct Request {
    std::string requestLine;
    std::string contentType;
    std::string userAgent;
    std::string signature;  // X-Vantrel-Signature
    std::string body;
  };
  std::vector<Request> requests() const;
  // Waits until at least `n` requests came, at most ten seconds.
  bool WaitFor(size_t n) const;

 private:
  void Loop();
  void Serve(int fd);

  std::vector<Reply> replies_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable Mutex mu_;
  mutable CondVar got_;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::thread thread_;
};
