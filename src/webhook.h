// Webhook notifications: an HTTP POST of a small JSON document to each
// configured URL, from a queue and a thread of the notifier's own, with
// retries and back-off. Enqueue is safe from any thread and never waits for
// the network. The notifier owns its thread and its libcurl handles.
// URLs may carry secrets (tokens in the path): log lines name only the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"

// The http:// and https:// URLs of a list separated by commas or blanks
// (VANTREL_ALERT_WEBHOOKS); other entries are logged once and left out.
std::vector<std::string> ParseWebhookList(const char* list);
// "scheme://host[:port]" of a URL, without user, path or query.
std::string WebhookHost(const std::string& url);

struct WebhookOptions {
  int maxAttempts = 5;  // per URL and document
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};  // the pause doubles up to this
  std::chrono::milliseconds timeout{10000};   // one attempt, connecting included
  size_t maxQueued = 1000;  // deliveries waiting; the oldest is dropped beyond it
};

class WebhookNotifier {
 public:
  WebhookNotifier(std::vector<std::string> urls, WebhookOptions options = {});
  // Stops at once: deliveries still waiting are dropped (and counted).
  ~WebhookNotifier();
  WebhookNotifier(const WebhookNotifier&) = delete;
  WebhookNotifier& operator=(const WebhookNotifier&) = delete;

  // Queues `body` (a JSON document) for every URL and returns at once.
  void Enqueue(std::string body);

  struct Counters {
    int64_t delivered = 0;  // answered with a 2xx status
    int64_t retries = 0;    // failed attempts that were tried again
    int64_t failed = 0;     // given up after maxAttempts
    int64_t dropped = 0;    // pushed out of a full queue, or left at shutdown
  };
  Counters GetCounters() const;
  // Waits until nothing is queued or being sent, at most `timeout`; true
  // when that happened.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  struct Delivery {
    size_t url = 0;
    std::string body;
    int attempt = 0;  // attempts made
  };
  void Loop() EXCLUDES(mu_);
  // One POST; empty on a 2xx answer, else what went wrong.
  std::string Post(const std::string& url, const std::string& body);

  // Constant after construction.
  const std::vector<std::string> urls_;
  const WebhookOptions options_;

  mutable Mutex mu_;
  CondVar wake_, idle_;
  std::multimap<Clock::time_point, Delivery> due_ GUARDED_BY(mu_);  // by when to try next
  bool sending_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);

  std::thread thread_;
};
