// Webhook notifications: an HTTP POST to each configured URL, from queues and
// a thread of the notifier's own, with retries and back-off. Deliveries to
// one URL go in order per key (a sensor): a key's later message waits while
// its earlier one is retried, other keys go on. Bodies are signed with
// HMAC-SHA256 when a secret is set. Chat robots (URLs written "wecom+…",
// "dingtalk+…", "feishu+…") get their own text bodies, and their answers are
// read for a refusal. Enqueue and Reconfigure are safe from any thread and
// never wait for the network. The notifier owns its thread and its libcurl
// handles. URLs may carry secrets (tokens in the path): log lines name only
// the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mutex.h"
#include "status.h"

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

// Where the webhook settings come from: the list in VANTREL_ALERT_WEBHOOKS
// or in the file VANTREL_ALERT_WEBHOOKS_FILE names (one URL a line, blank
// lines and lines starting with '#' skipped), and the signing key in the file
// VANTREL_ALERT_WEBHOOK_SECRET_FILE names. The files are read again on a
// reload; the variable cannot change in a running process.
struct WebhookSources {
  std::string list;        // the variable's value
  std::string listFile;    // empty: no file
  std::string secretFile;  // empty: bodies are not signed
  bool empty() const { return list.empty() && listFile.empty(); }
};
// The sources `getenv` gives; an error naming both when the list is set both
// ways.
Result<WebhookSources> WebhookSourcesFrom(const std::function<const char*(const char*)>& getenv);
// The targets of the sources' list: the variable's, or the file's (an error
// when it cannot be read). Entries that are not URLs are logged and left out.
Result<std::vector<WebhookTarget>> ReadWebhookTargets(const WebhookSources& sources);
// The signing key of the secret file; none without the file or when it is
// empty; an error when it cannot be read.
Result<std::optional<std::string>> ReadWebhookSecret(const WebhookSources& sources);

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

  // Puts `targets` and `secret` in force for what is sent from now on
  // (retries included). A target that stays keeps its queues; the messages
  // waiting for a target no longer listed are dropped (counted, and logged
  // with its host).
  void Reconfigure(std::vector<WebhookTarget> targets, std::optional<std::string> secret)
      EXCLUDES(mu_);
  // Reads the list and the secret of `sources` again and puts them in force;
  // when either cannot be read, returns that error and keeps both.
  Status Reload(const WebhookSources& sources) EXCLUDES(mu_);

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
  using QueueKey = std::pair<uint64_t, int64_t>;  // (target's id, key)
  struct Target {
    uint64_t id;  // never reused, so a queue cannot pass to another target
    WebhookTarget target;
  };
  struct Delivery {
    std::string body;
    int attempt = 0;  // attempts made
  };
  struct Queue {
    std::deque<Delivery> items;
    Clock::time_point due;  // when the first may be tried
  };
  void Loop() EXCLUDES(mu_);
  // One POST, signed with `secret` when there is one; empty on success,
  // else what went wrong.
  std::string Post(const WebhookTarget& target, const std::string& body,
                   const std::optional<std::string>& secret);
  const Target* FindLocked(uint64_t id) const REQUIRES(mu_);
  size_t QueuedLocked() const REQUIRES(mu_);
  // The first message of `q` is done (sent or given up): the next is due now.
  void AdvanceLocked(std::map<QueueKey, Queue>::iterator q) REQUIRES(mu_);

  // Constant after construction (options_.secret is only the first secret_).
  const WebhookOptions options_;
  const std::string userAgent_;

  mutable Mutex mu_;
  CondVar wake_, idle_;
  std::vector<Target> targets_ GUARDED_BY(mu_);  // in force
  uint64_t nextTargetId_ GUARDED_BY(mu_) = 0;
  std::optional<std::string> secret_ GUARDED_BY(mu_);
  std::map<QueueKey, Queue> queues_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;
  std::optional<QueueKey> inFlight_ GUARDED_BY(mu_);  // the queue whose first message is being sent
  bool stopping_ GUARDED_BY(mu_) = false;
  Counters counters_ GUARDED_BY(mu_);

  std::thread thread_;
};
