/*
 * Delivers alert messages to HTTP targets from one background thread, with retries. Enqueue
 * renders a body for every target and appends it to the queue for that target id and message key;
 * Loop takes the queue due soonest, posts its front message with mu_ released, then locks again to
 * advance, retry or give up. Because Reconfigure and Enqueue can run during a post, inFlight_
 * marks the queue whose front message they must leave in place. The free functions turn settings
 * into targets and a secret, build and sign bodies, and judge the answers.
 */
#include "webhook.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "db_settings.h"
#include "json.h"
#include "logger.h"
#include "metrics.h"

namespace {

// The robots' limits on a text message, in bytes of UTF-8.
constexpr size_t kWeComTextBytes = 2048;
constexpr size_t kDingTalkTextBytes = 2048;
constexpr size_t kFeishuTextBytes = 18000;  // the whole body may be 20 KB
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// One deleter for both libcurl types; the pointer's type picks the overload.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Reports all bytes as taken even when some are discarded at the cap, because libcurl treats a
// smaller count as a write error and aborts the transfer.
size_t KeepAnswer(char* data, size_t size, size_t n, void* user) {
  std::string* out = static_cast<std::string*>(user);
  const size_t bytes = size * n;
  if (out->size() < kMaxAnswerBytes) out->append(data, std::min(bytes, kMaxAnswerBytes - out->size()));
  return bytes;
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

// `text` cut to at most `bytes`, never inside a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte cut off. While it is a continuation byte the cut would split a
  // character, so it moves back to that character's first byte: a three-byte character cut after
  // two bytes is left out whole.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Reduces a URL to scheme, host and port for log lines, leaving out the user part, path, query and
// fragment, which may carry credentials. A text without "://" becomes "?", so nothing of it is
// logged.
std::string WebhookHost(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "?";
  size_t end = url.find_first_of("/?#", start + 3);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start + 3, end - start - 3);
  // Searches from the right, so a password that itself contains "@" is removed whole.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start + 3) + authority;
}

// Splits on commas and white space, so runs of separators are harmless. Items with another scheme
// are logged and skipped without failing the rest; a null list gives no targets.
std::vector<WebhookTarget> ParseWebhookList(const char* list) {
  std::vector<WebhookTarget> targets;
  if (!list) return targets;
  static constexpr std::pair<std::string_view, WebhookKind> kPrefixes[] = {
      {"wecom+", WebhookKind::kWeCom},
      {"dingtalk+", WebhookKind::kDingTalk},
      {"feishu+", WebhookKind::kFeishu}};
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t\n\r");
    std::string_view item = rest.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and substr(0) would hand back the
    // same rest forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    WebhookTarget t;
    for (const auto& [prefix, kind] : kPrefixes) {
      if (item.substr(0, prefix.size()) == prefix) {
        t.kind = kind;
        item.remove_prefix(prefix.size());
        // One prefix at most is stripped, so an item with two fails the scheme test below.
        // Prefixes are matched case-sensitively, unlike schemes.
        break;
      }
    }
    if (HasScheme(item, "http") || HasScheme(item, "https")) {
      t.url = std::string(item);
      targets.push_back(std::move(t));
    } else {
      Logger.Printf("忽略报警通知地址 (只支持 http:// 和 https://，可加 wecom+、dingtalk+ 或 feishu+): %s",
            WebhookHost(std::string(item)));
    }
  }
  return targets;
}

Result<WebhookSources> WebhookSourcesFrom(
    const std::function<const char*(const char*)>& getenv) {
  // Makes an unset variable and an empty one the same, so setting one to "" does not count as a
  // conflict below.
  auto value = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  WebhookSources s;
  s.list = value("VANTREL_ALERT_WEBHOOKS");
  s.listFile = value("VANTREL_ALERT_WEBHOOKS_FILE");
  s.secretFile = value("VANTREL_ALERT_WEBHOOK_SECRET_FILE");
  if (!s.list.empty() && !s.listFile.empty()) {
    return Status::Error(
        "VANTREL_ALERT_WEBHOOKS 和 VANTREL_ALERT_WEBHOOKS_FILE 只能设置其中一个");
  }
  return s;
}

Result<std::vector<WebhookTarget>> ReadWebhookTargets(const WebhookSources& sources) {
  if (sources.listFile.empty()) return ParseWebhookList(sources.list.c_str());
  // URLs may carry tokens: the file is read as a secret is, and its lines
  // are never repeated, only the hosts of those left out.
  Result<std::string> text = store::ReadSecretFile(sources.listFile, "报警通知地址文件", 1 << 20);
  if (!text.ok()) return text.status();
  std::string list;
  // The bound includes text->size(), so a last line without a newline is read too. For "a\n" the
  // second pass sees an empty line at 2, skips it and leaves `at` at 3, which ends the loop.
  for (size_t at = 0; at <= text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    // "#" marks a comment only as a line's first non-blank character; further on it stays part of
    // the URL.
    if (first == std::string_view::npos || line[first] == '#') continue;
    list.append(line);
    // The newline is a separator to ParseWebhookList, so addresses on neighbouring lines do not
    // run together.
    list.push_back('\n');
  }
  return ParseWebhookList(list.c_str());
}

Result<std::optional<std::string>> ReadWebhookSecret(const WebhookSources& sources) {
  if (sources.secretFile.empty()) return std::optional<std::string>();
  Result<std::string> text =
      store::ReadSecretFile(sources.secretFile, "报警通知签名密钥文件", 1 << 16);
  if (!text.ok()) return text.status();
  // An empty secret means no signature, just like no secret file, rather than signing with an
  // empty key.
  if (text->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text.value()));
}

std::string WebhookBody(WebhookKind kind, const WebhookMessage& m) {
  std::string out;
  switch (kind) {
    // Returned as it is: the closing braces added after the switch belong to the robot forms,
    // whose openings leave two objects open.
    case WebhookKind::kJson: return m.json;
    case WebhookKind::kWeCom:
    case WebhookKind::kDingTalk:
      out = R"({"msgtype":"text","text":{"content":)";
      // The cut comes before the JSON escaping, so it cannot split an escape sequence; the limit
      // counts the unescaped text.
      AppendJsonString(out, CutUtf8(m.text, kind == WebhookKind::kWeCom ? kWeComTextBytes
                                                                        : kDingTalkTextBytes));
      break;
    case WebhookKind::kFeishu:
      out = R"({"msg_type":"text","content":{"text":)";
      AppendJsonString(out, CutUtf8(m.text, kFeishuTextBytes));
      break;
  }
  out += "}}";
  return out;
}

// Gives an empty string when the robot accepted the message, otherwise the reason, which Loop
// treats like any other failed attempt.
std::string RobotRefusal(WebhookKind kind, const std::string& answer) {
  if (kind == WebhookKind::kJson) return "";
  // With exceptions off, broken JSON yields a discarded value, which is not an object and so ends
  // in the next line's error. That includes an answer cut short by KeepAnswer.
  const nlohmann::json doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "应答不是JSON对象";
  const char* member = kind == WebhookKind::kFeishu ? "code" : "errcode";
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_number()) return std::string("应答中没有 ") + member;
  if (it->get<double>() == 0) return "";
  std::string why = std::string(member) + " " + it->dump();
  // "errmsg" is preferred to "msg"; the first that holds a string is used, cut to 200 bytes to
  // keep log lines short.
  for (const char* text : {"errmsg", "msg"}) {
    if (auto m = doc.find(text); m != doc.end() && m->is_string()) {
      why += ": " + CutUtf8(m->get<std::string>(), 200);
      break;
    }
  }
  return why;
}

// HMAC-SHA256 over the exact bytes of `body`, so the receiver must check the raw body before
// parsing it. The 32-byte digest becomes 64 lower-case hex digits after "sha256=".
std::string WebhookSignature(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA5 is written as "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

WebhookNotifier::WebhookNotifier(std::vector<WebhookTarget> targets, WebhookOptions options)
    : options_(std::move(options)), userAgent_("vantrel/" + std::string(Version())) {
  {
    MutexLock lock(mu_);
    for (WebhookTarget& t : targets) targets_.push_back(Target{nextTargetId_++, std::move(t)});
    secret_ = options_.secret;
  }
  static std::once_flag curlInit;
  // libcurl's global setup must be done before any handle is used; the static flag runs it once
  // for the process, however many notifiers exist.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Started last, when the targets and the secret that Loop reads are in place.
  thread_ = std::thread(&WebhookNotifier::Loop, this);
}

// Waits for the thread, so a post in progress is first left to finish or time out. Messages still
// queued are not sent but counted as dropped by Loop.
WebhookNotifier::~WebhookNotifier() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

// The pointer holds only while mu_ is held, as Reconfigure replaces the whole vector.
const WebhookNotifier::Target* WebhookNotifier::FindLocked(uint64_t id) const {
  for (const Target& t : targets_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Replaces targets and secret together. A target equal to an old one keeps its id and with it its
// queues, attempts and retry times; the waiting messages of a removed target are dropped and
// counted.
void WebhookNotifier::Reconfigure(std::vector<WebhookTarget> targets,
                                  std::optional<std::string> secret) {
  std::vector<std::pair<std::string, int64_t>> dropped;  // (host, messages)
  {
    MutexLock lock(mu_);
    std::vector<Target> next;
    for (WebhookTarget& t : targets) {
      auto same = std::find_if(targets_.begin(), targets_.end(),
                               [&](const Target& old) { return old.target == t; });
      // An old id goes to one new entry at most. If the new list repeats an address, the second
      // entry gets a fresh id, so two targets do not share queues.
      const bool taken = same != targets_.end() &&
                         std::none_of(next.begin(), next.end(),
                                      [&](const Target& n) { return n.id == same->id; });
      next.push_back(Target{taken ? same->id : nextTargetId_++, std::move(t)});
    }
    for (const Target& old : targets_) {
      if (std::any_of(next.begin(), next.end(), [&](const Target& n) { return n.id == old.id; })) {
        continue;
      }
      // The message being sent stays until its attempt ends (Loop).
      int64_t n = 0;
      // Keys sort by target id first, so a target's queues lie side by side, starting at the
      // lowest possible message key.
      for (auto q = queues_.lower_bound({old.id, INT64_MIN});
           q != queues_.end() && q->first.first == old.id;) {
        auto& items = q->second.items;
        // Loop will count the front message itself once its post returns, so it is left out here:
        // of three items, two are dropped and one stays.
        if (inFlight_ == q->first) {
          n += static_cast<int64_t>(items.size()) - 1;
          items.erase(items.begin() + 1, items.end());
          ++q;
        } else {
          n += static_cast<int64_t>(items.size());
          q = queues_.erase(q);
        }
      }
      if (n > 0) dropped.emplace_back(WebhookHost(old.target.url), n);
      counters_.dropped += n;
      metrics::Server().webhookDropped.Add(n);
    }
    targets_ = std::move(next);
    secret_ = std::move(secret);
  }
  wake_.Signal();  // an emptied queue may leave the loop idle
  // Logged after mu_ is released, so that writing the log does not hold up Enqueue or Loop.
  for (const auto& [host, n] : dropped) {
    Logger.Printf("报警通知地址已移除，丢弃 %d 条待发送的通知: %s", n, host);
  }
}

// Reads both sources before changing anything, so an error in either leaves the current targets
// and secret in force.
Status WebhookNotifier::Reload(const WebhookSources& sources) {
  Result<std::vector<WebhookTarget>> targets = ReadWebhookTargets(sources);
  if (!targets.ok()) return targets.status();
  Result<std::optional<std::string>> secret = ReadWebhookSecret(sources);
  if (!secret.ok()) return secret.status();
  Reconfigure(std::move(targets.value()), std::move(secret.value()));
  return Status::Ok();
}

// Expects a non-empty queue. The next message is due at once instead of inheriting its
// predecessor's retry pause; `q` is invalid afterwards if the queue became empty.
void WebhookNotifier::AdvanceLocked(std::map<QueueKey, Queue>::iterator q) {
  q->second.items.pop_front();
  q->second.due = Clock::now();
  if (q->second.items.empty()) queues_.erase(q);
}

size_t WebhookNotifier::QueuedLocked() const {
  size_t n = 0;
  for (const auto& [key, q] : queues_) n += q.items.size();
  return n;
}

void WebhookNotifier::Enqueue(int64_t key, WebhookMessage m) {
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    for (const Target& target : targets_) {
      // Checked for each target, so one call with three targets can push out up to three older
      // messages.
      if (QueuedLocked() >= options_.maxQueued) {
        // The longest queue loses its oldest message: a new change matters
        // more. A message being sent stays (its queue loses the next one).
        auto longest = queues_.end();
        size_t most = 0;
        for (auto it = queues_.begin(); it != queues_.end(); ++it) {
          // The message being sent does not count, so a queue holding nothing else has n = 0 and
          // cannot be chosen. If no queue can give one up, the new message is added beyond the
          // limit.
          const size_t n = it->second.items.size() - (inFlight_ == it->first ? 1 : 0);
          if (n > most) {
            most = n;
            longest = it;
          }
        }
        if (longest != queues_.end()) {
          auto& items = longest->second.items;
          items.erase(inFlight_ == longest->first ? items.begin() + 1 : items.begin());
          ++counters_.dropped;
          metrics::Server().webhookDropped.Add();
          if (items.empty()) queues_.erase(longest);
        }
      }
      // Looked up only after the eviction, which may have erased this very queue.
      Queue& q = queues_[{target.id, key}];
      // A queue that already holds messages keeps its due time: a new message waits behind a
      // retry, which keeps the order within one key.
      if (q.items.empty()) q.due = now;
      q.items.push_back(Delivery{WebhookBody(target.target.kind, m), 0});
    }
  }
  wake_.Signal();
}

WebhookNotifier::Counters WebhookNotifier::GetCounters() const {
  MutexLock lock(mu_);
  return counters_;
}

// True once nothing is queued or being sent, whether the messages were delivered, given up or
// dropped. After a time-out the state is looked at once more, as it may have changed just then.
bool WebhookNotifier::WaitIdle(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!queues_.empty() || sending_) {
    if (!idle_.WaitUntil(mu_, deadline)) return queues_.empty() && !sending_;
  }
  return true;
}

// Holds mu_ except while posting and while logging a failure. One thread sends everything, so a
// slow target delays the others by up to one post's time limit.
void WebhookNotifier::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (queues_.empty()) {
      idle_.SignalAll();
      wake_.Wait(mu_);
      continue;
    }
    // The queue whose first delivery is due soonest.
    auto next = queues_.begin();
    for (auto it = queues_.begin(); it != queues_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    const Clock::time_point when = next->second.due;
    if (when > Clock::now()) {
      // Chooses again after waking, since a signal may mean a new message due earlier, a changed
      // target list or the stop.
      wake_.WaitUntil(mu_, when);
      continue;
    }
    const QueueKey key = next->first;
    // A removed target's queues went with it (Reconfigure).
    const WebhookTarget to = FindLocked(key.first)->target;
    const std::string body = next->second.items.front().body;
    // Target, body and secret are copies, because Reconfigure may replace the originals while mu_
    // is released; a post under way keeps the old secret.
    const std::optional<std::string> secret = secret_;
    sending_ = true;
    inFlight_ = key;
    lock.Unlock();
    const std::string error = Post(to, body, secret);
    lock.Lock();
    sending_ = false;
    inFlight_.reset();
    // Found again by key, as the map may have changed during the post. If the queue is there, its
    // front is still the message just sent, since inFlight_ protected it.
    auto q = queues_.find(key);
    if (q == queues_.end() || q->second.items.empty()) continue;  // dropped meanwhile
    if (!FindLocked(key.first)) {
      // The target was removed while this was sent: no retry.
      if (error.empty()) {
        ++counters_.delivered;
        metrics::Server().webhookDelivered.Add();
      } else {
        ++counters_.dropped;
        metrics::Server().webhookDropped.Add();
      }
      queues_.erase(q);
      continue;
    }
    Delivery& d = q->second.items.front();
    ++d.attempt;
    const std::string host = WebhookHost(to.url);
    // Copied out because AdvanceLocked destroys the delivery that `d` refers to.
    const int attempt = d.attempt;
    if (error.empty()) {
      ++counters_.delivered;
      metrics::Server().webhookDelivered.Add();
      AdvanceLocked(q);
      continue;
    }
    // maxAttempts counts the first send too: with 3, a message is sent once and retried twice
    // before the queue moves on.
    if (attempt >= options_.maxAttempts) {
      ++counters_.failed;
      metrics::Server().webhookFailed.Add();
      AdvanceLocked(q);
      lock.Unlock();
      Logger.Printf("报警通知发送失败，已放弃 (%s, 传感器 %d, 第 %d 次): %s", host, key.second, attempt,
            error);
      lock.Lock();
      continue;
    }
    ++counters_.retries;
    metrics::Server().webhookRetries.Add();
    auto pause = options_.firstRetry;
    // Doubles per failed attempt up to maxRetry: with 1 s and a maximum of 5 s, the pauses are 1,
    // 2, 4 and then 5 s, the last cut from 8. Stopping at the maximum also keeps many attempts
    // from overflowing the value.
    for (int i = 1; i < attempt && pause < options_.maxRetry; ++i) pause *= 2;
    if (pause > options_.maxRetry) pause = options_.maxRetry;
    // Delays this queue alone; messages for other targets or keys still go out meanwhile.
    q->second.due = Clock::now() + pause;
    lock.Unlock();
    Logger.Printf("报警通知发送失败 (%s, 第 %d 次)，%d毫秒后重试: %s", host, attempt, pause.count(),
          error);
    lock.Lock();
  }
  // Reached on a stop: what is left counts as dropped, and clearing the queues lets a caller in
  // WaitIdle return.
  const int64_t left = static_cast<int64_t>(QueuedLocked());
  counters_.dropped += left;
  metrics::Server().webhookDropped.Add(left);
  queues_.clear();
  idle_.SignalAll();
}

// Sends one message and returns an empty string on success, otherwise the reason. Runs without
// mu_, so it works on the copies passed in plus options_ and userAgent_.
std::string WebhookNotifier::Post(const WebhookTarget& target, const std::string& body,
                                  const std::optional<std::string>& secret) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return "curl_easy_init failed";
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string agent = "User-Agent: " + userAgent_;
  list = curl_slist_append(list, agent.c_str());
  std::string signature;
  if (secret) {
    // Signs the same string that is posted below; any change to the body after this would make the
    // signature fail.
    signature = "X-Vantrel-Signature: " + WebhookSignature(*secret, body);
    list = curl_slist_append(list, signature.c_str());
  }
  std::unique_ptr<curl_slist, CurlFree> headers(list);
  char errorText[CURL_ERROR_SIZE] = {};
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 302 fails the status test below as "HTTP 302" and is retried
  // like other errors.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps the pointer without copying, so `body` must outlive the transfer. The explicit
  // size spares it from looking for a terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(c);
  // The buffer holds the more detailed text but may be left empty, hence the general one as a
  // fallback.
  if (rc != CURLE_OK) return errorText[0] ? errorText : curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return "HTTP " + std::to_string(status);
  // The robots answer 200 also when they refuse the message.
  return RobotRefusal(target.kind, answer);
}
