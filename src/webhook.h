// Webhook notifications: an HTTP POST to each configured URL, from queues and
// a thread of the notifier's own, with retries and back-off. Deliveries to
// one URL go in order per key (a sensor): a key's later message waits while
// its earlier one is retried, other keys go on. Bodies are signed with
// HMAC-SHA256 when a secret is set. Chat robots (URLs written "wecom+…",
// "dingtalk+…", "feishu+…") get their own text bodies, and their answers are
// read for a refusal. Enqueue is safe from any thread and never waits for the
// network. The notifier owns its thread and its libcurl handles. URLs may
// carry secrets (tokens in the path): log lines name only the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"

enum class WebhookKind { kJson, kWeCom, kDingTalk, kFeishu };
struct WebhookTarget {
  WebhookKind kind = WebhookKind::kJson;
  std::string url;  // without the robot prefix
  bool operator==(const WebhookTarget&) const = default;
};

// The http:// and https:// URLs of a list separated by commas or blanks
// (VANTREL_ALERT_WEBHOOKS), each optionally after "wecom+", "dingtalk+" or
// "feishu+"; other entries are logged once and left out.
std::vector<WebhookTarget> ParseWebhookList(const char* list);
// "scheme://host[:port]" of a URL, without user, path or query.
std::string WebhookHost(const std::string& url);

// What one event gives: the JSON document, and the text a robot shows.
struct WebhookMessage {
  std::string json;
  std::string text;
};
// The body a target receives: the JSON document, or the robot's text
// message ({"msgtype":"text","text":{"content":…}} for WeCom and DingTalk,
// {"msg_type":"text","content":{"text":…}} for Feishu), the text cut to the
// robot's limit on a character boundary.
std::string WebhookBody(WebhookKind kind, const WebhookMessage& m);
// Whether a robot's answer body refuses the message: a non-zero "errcode"
// (WeCom, DingTalk) or "code" (Feishu); the refusal's text, else empty.
std::string RobotRefusal(WebhookKind kind, const std::string& answer);
// "sha256=" and the lower-case hex HMAC-SHA256 of `body` under `secret`.
std::string WebhookSignature(const std::string& secret, const std::string& body);

struct WebhookOptions {
  int maxAttempts = 5;  // per URL and message
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{60000};  // the pause doubles up to this
  std::chrono::milliseconds timeout{10000};   // one attempt, connecting included
  size_t maxQueued = 1000;  // deliveries waiting; beyond, the longest queue loses its oldest
  std::optional<std::string> secret;  // signs each body (X-Vantrel-Signature)
};

class WebhookNotifier {
 public:
  WebhookNotifier(std::vector<WebhookTarget> targets, WebhookOptions options = {});
  // Stops at once: deliveries still waiting are dropped (and counted).
  ~WebhookNotifier();
  WebhookNotifier(const WebhookNotifier&) = delete;
  WebhookNotifier& operator=(const WebhookNotifier&) = delete;

  // Queues `m` for every target behind the earlier messages of `key`, and
  // returns at once.
  void Enqueue(int64_t key, WebhookMessage m);

  struct Counters {
    int64_t delivered = 0;  // accepted (2xx, and no refusal from a robot)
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
  using QueueKey = std::pair<size_t, int64_t>;  // (target, key)
  struct Delivery {
    std::string body;
    int attempt = 0;  // attempts made
  };
  struct Queue {
    std::deque<Delivery> items;
    Clock::time_point due;  // when the first may be tried
  };
  void Loop() EXCLUDES(mu_);
  // One POST; empty on success, else what went wrong.
  std::string Post(const WebhookTarget& target, const std::string& body);
  size_t QueuedLocked() const REQUIRES(mu_);
  // The first message of `q` is done (sent or given up): the next is due now.
  void AdvanceLocked(std::map<QueueKey, Queue>::iterator q) REQUIRES(mu_);

  // Constant after construction.
  const std::vector<WebhookTarget> targets_;
  const WebhookOptions options_;
  const std::string userAgent_;

  mutable Mutex mu_;
  CondVar wake_, idle_;
  std::map<QueueKey, Queue> queues_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;
  std::optional<QueueKey> inFlight_ GUARDED_BY(mu_);  // the queue whose first message is being sent
  bool stopping_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);

  std::thread thread_;
};
