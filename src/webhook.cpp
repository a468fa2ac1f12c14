#include "webhook.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "json.h"
#include "logger.h"
#include "metrics.h"

namespace {

// The robots' limits on a text message, in bytes of UTF-8.
constexpr size_t kWeComTextBytes = 2048;
constexpr size_t kDingTalkTextBytes = 2048;
constexpr size_t kFeishuTextBytes = 18000;  // the whole body may be 20 KB
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string WebhookHost(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "?";
  size_t end = url.find_first_of("/?#", start + 3);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start + 3, end - start - 3);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start + 3) + authority;
}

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
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    WebhookTarget t;
    for (const auto& [prefix, kind] : kPrefixes) {
      if (item.substr(0, prefix.size()) == prefix) {
        t.kind = kind;
        item.remove_prefix(prefix.size());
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

std::string WebhookBody(WebhookKind kind, const WebhookMessage& m) {
  std::string out;
  switch (kind) {
    case WebhookKind::kJson: return m.json;
    case WebhookKind::kWeCom:
    case WebhookKind::kDingTalk:
      out = R"({"msgtype":"text","text":{"content":)";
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

std::string RobotRefusal(WebhookKind kind, const std::string& answer) {
  if (kind == WebhookKind::kJson) return "";
  const nlohmann::json doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "应答不是JSON对象";
  const char* member = kind == WebhookKind::kFeishu ? "code" : "errcode";
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_number()) return std::string("应答中没有 ") + member;
  if (it->get<double>() == 0) return "";
  std::string why = std::string(member) + " " + it->dump();
  for (const char* text : {"errmsg", "msg"}) {
    if (auto m = doc.find(text); m != doc.end() && m->is_string()) {
      why += ": " + CutUtf8(m->get<std::string>(), 200);
      break;
    }
  }
  return why;
}

std::string WebhookSignature(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

WebhookNotifier::WebhookNotifier(std::vector<WebhookTarget> targets, WebhookOptions options)
    : targets_(std::move(targets)),
      options_(std::move(options)),
      userAgent_("vantrel/" + std::string(Version())) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  thread_ = std::thread(&WebhookNotifier::Loop, this);
}

WebhookNotifier::~WebhookNotifier() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  thread_.join();
}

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
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (QueuedLocked() >= options_.maxQueued) {
        // The longest queue loses its oldest message: a new change matters
        // more. A message being sent stays (its queue loses the next one).
        auto longest = queues_.end();
        size_t most = 0;
        for (auto it = queues_.begin(); it != queues_.end(); ++it) {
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
      Queue& q = queues_[{i, key}];
      if (q.items.empty()) q.due = now;
      q.items.push_back(Delivery{WebhookBody(targets_[i].kind, m), 0});
    }
  }
  wake_.Signal();
}

WebhookNotifier::Counters WebhookNotifier::GetCounters() const {
  MutexLock lock(mu_);
  return counters_;
}

bool WebhookNotifier::WaitIdle(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!queues_.empty() || sending_) {
    if (!idle_.WaitUntil(mu_, deadline)) return queues_.empty() && !sending_;
  }
  return true;
}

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
      wake_.WaitUntil(mu_, when);
      continue;
    }
    const QueueKey key = next->first;
    const std::string body = next->second.items.front().body;
    sending_ = true;
    inFlight_ = key;
    lock.Unlock();
    const std::string error = Post(targets_[key.first], body);
    lock.Lock();
    sending_ = false;
    inFlight_.reset();
    auto q = queues_.find(key);
    if (q == queues_.end() || q->second.items.empty()) continue;  // dropped meanwhile
    Delivery& d = q->second.items.front();
    ++d.attempt;
    const std::string host = WebhookHost(targets_[key.first].url);
    const int attempt = d.attempt;
    if (error.empty()) {
      ++counters_.delivered;
      metrics::Server().webhookDelivered.Add();
      AdvanceLocked(q);
      continue;
    }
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
    for (int i = 1; i < attempt && pause < options_.maxRetry; ++i) pause *= 2;
    if (pause > options_.maxRetry) pause = options_.maxRetry;
    q->second.due = Clock::now() + pause;
    lock.Unlock();
    Logger.Printf("报警通知发送失败 (%s, 第 %d 次)，%d毫秒后重试: %s", host, attempt, pause.count(),
          error);
    lock.Lock();
  }
  const int64_t left = static_cast<int64_t>(QueuedLocked());
  counters_.dropped += left;
  metrics::Server().webhookDropped.Add(left);
  queues_.clear();
  idle_.SignalAll();
}

std::string WebhookNotifier::Post(const WebhookTarget& target, const std::string& body) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return "curl_easy_init failed";
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string agent = "User-Agent: " + userAgent_;
  list = curl_slist_append(list, agent.c_str());
  std::string signature;
  if (options_.secret) {
    signature = "X-Vantrel-Signature: " + WebhookSignature(*options_.secret, body);
    list = curl_slist_append(list, signature.c_str());
  }
  std::unique_ptr<curl_slist, CurlFree> headers(list);
  char errorText[CURL_ERROR_SIZE] = {};
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepAnswer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return errorText[0] ? errorText : curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return "HTTP " + std::to_string(status);
  // The robots answer 200 also when they refuse the message.
  return RobotRefusal(target.kind, answer);
}
