/*
 * Delivers JSON documents to webhooks by HTTP POST from one background thread. Enqueue adds one
 * delivery per URL to a queue ordered by due time; Loop takes the earliest, posts it with the lock
 * released, then counts it as delivered, gives it up or puts it back with a later due time. The
 * queue, flags and counters are shared under one mutex, while the URLs and options stay constant
 * and are read without it. Destruction sets the stop flag, wakes the thread and joins it; whatever
 * is still queued then counts as dropped.
 */
#include "webhook.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "logger.h"
#include "metrics.h"

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Claims the whole chunk as consumed: libcurl fails a transfer whose callback returns less, and
// without a callback it would print the answer to stdout.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 3) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

}  // namespace

std::string WebhookHost(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return "?";
  size_t end = url.find_first_of("/?#", start + 3);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start + 3, end - start - 3);
  // Cuts at the last '@', so u:p@host:8443 becomes host:8443 and the credentials stay out of the
  // logs.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, start + 3) + authority;
}

std::vector<std::string> ParseWebhookList(const char* list) {
  std::vector<std::string> urls;
  if (!list) return urls;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t\n\r");
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    if (HasScheme(item, "http") || HasScheme(item, "https")) {
      urls.emplace_back(item);
    } else {
      LogTo(Logger, "忽略报警通知地址 (只支持 http:// 和 https://): %s", WebhookHost(std::string(item)));
    }
  }
  return urls;
}

WebhookNotifier::WebhookNotifier(std::vector<std::string> urls, WebhookOptions options)
    : urls_(std::move(urls)), options_(options) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Started in the body, once every member Loop uses has been initialised.
  thread_ = std::thread(&WebhookNotifier::Loop, this);
}

WebhookNotifier::~WebhookNotifier() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  // Waits for a POST in progress. The lock is released by now, since Loop needs it to see the flag
  // and finish.
  thread_.join();
}

void WebhookNotifier::Enqueue(std::string body) {
  {
    MutexLock lock(mu_);
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < urls_.size(); ++i) {
      if (due_.size() >= options_.maxQueued) {
        // The delivery that failed most often makes room: a new change matters more.
        auto oldest = due_.begin();
        // The strict comparison keeps the earliest due among equal attempt counts.
        for (auto it = due_.begin(); it != due_.end(); ++it) {
          if (it->second.attempt > oldest->second.attempt) oldest = it;
        }
        due_.erase(oldest);
        ++counters_.dropped;
        metrics::Server().webhookDropped.Add();
      }
      // The URLs share one due time, and a multimap keeps equal keys in insertion order, so they
      // are tried in list order. Only the last one may take `body` by move; earlier ones need
      // their copy.
      due_.emplace(now, Delivery{i, i + 1 == urls_.size() ? std::move(body) : body, 0});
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
  while (!due_.empty() || sending_) {
    if (!idle_.WaitUntil(mu_, deadline)) return due_.empty() && !sending_;
  }
  return true;
}

void WebhookNotifier::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (due_.empty()) {
      idle_.SignalAll();
      wake_.Wait(mu_);
      continue;
    }
    const Clock::time_point when = due_.begin()->first;
    if (when > Clock::now()) {
      wake_.WaitUntil(mu_, when);
      // Looks at the head again after waking, as Enqueue may have added something due sooner.
      continue;
    }
    Delivery d = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    sending_ = true;
    // Released for the network call, so Enqueue and GetCounters need not wait for a slow server.
    lock.Unlock();
    const std::string error = Post(urls_[d.url], d.body);
    lock.Lock();
    sending_ = false;
    ++d.attempt;
    if (error.empty()) {
      ++counters_.delivered;
      metrics::Server().webhookDelivered.Add();
      continue;
    }
    const std::string host = WebhookHost(urls_[d.url]);
    if (d.attempt >= options_.maxAttempts) {
      ++counters_.failed;
      metrics::Server().webhookFailed.Add();
      lock.Unlock();
      LogTo(Logger, "报警通知发送失败，已放弃 (%s, 第 %d 次): %s", host, d.attempt, error);
      lock.Lock();
      continue;
    }
    ++counters_.retries;
    metrics::Server().webhookRetries.Add();
    auto pause = options_.firstRetry;
    // With the defaults, failures 1 to 4 pause 1, 2, 4 and 8 s and the fifth gives up. With more
    // attempts allowed, the seventh would reach 64 s and be cut to 60 s.
    for (int i = 1; i < d.attempt && pause < options_.maxRetry; ++i) pause *= 2;
    if (pause > options_.maxRetry) pause = options_.maxRetry;
    lock.Unlock();
    LogTo(Logger, "报警通知发送失败 (%s, 第 %d 次)，%d毫秒后重试: %s", host, d.attempt, pause.count(),
            error);
    lock.Lock();
    due_.emplace(Clock::now() + pause, std::move(d));
  }
  counters_.dropped += static_cast<int64_t>(due_.size());
  metrics::Server().webhookDropped.Add(due_.size());
  due_.clear();
  idle_.SignalAll();
}

std::string WebhookNotifier::Post(const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return "curl_easy_init failed";
  std::unique_ptr<curl_slist, CurlFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so a 302 ends up as the error "HTTP 302" below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying the data, so `body` must outlive the transfer; the
  // size is passed separately.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return errorText[0] ? errorText : curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return "HTTP " + std::to_string(status);
  return "";
}
