#include "log_limit.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "logger.h"

namespace {

constexpr auto kSecond = std::chrono::seconds(1);
constexpr size_t kClientsShown = 5;

// Every limit that may hold lines back, for the thread that writes their
// summaries.
class Limits {
 public:
  void Add(ClientLineLimit* limit) {
    MutexLock lock(mu_);
    limits_.push_back(limit);
  }
  void Remove(ClientLineLimit* limit) {
    MutexLock lock(mu_);
    limits_.erase(std::remove(limits_.begin(), limits_.end(), limit), limits_.end());
  }
  // Starts the thread once; it never ends.
  void StartFlushing() {
    std::call_once(started_, [this] {
      std::thread([this] {
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          MutexLock lock(mu_);
          for (ClientLineLimit* limit : limits_) limit->Flush(ClientLineLimit::Clock::now());
        }
      }).detach();
    });
  }

 private:
  Mutex mu_;
  std::vector<ClientLineLimit*> limits_ GUARDED_BY(mu_);
  std::once_flag started_;
};

Limits& AllLimits() {
  static Limits* const all = new Limits;
  return *all;
}

}  // namespace

std::string_view PeerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const size_t close = peer.find(']');
    return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
  }
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.find(':') != colon) return peer;
  return peer.substr(0, colon);
}

ClientLineLimit::ClientLineLimit(std::string kind) : kind_(std::move(kind)) {
  AllLimits().Add(this);
}

ClientLineLimit::~ClientLineLimit() { AllLimits().Remove(this); }

bool ClientLineLimit::Admit(std::string_view address) { return Admit(address, Clock::now()); }

bool ClientLineLimit::Admit(std::string_view address, Clock::time_point now) {
  std::string summary;
  {
    MutexLock lock(mu_);
    if (begun_ && now - secondBegan_ < kSecond) {
      ++heldBack_;
      const std::string_view host = PeerHost(address);
      if (clients_.size() < kClientsShown &&
          std::find(clients_.begin(), clients_.end(), host) == clients_.end()) {
        clients_.emplace_back(host);
      }
      AllLimits().StartFlushing();
      return false;
    }
    summary = TakeSummary();
    begun_ = true;
    secondBegan_ = now;
  }
  if (!summary.empty()) DefaultLogger.Printf("%s", summary);
  return true;
}

void ClientLineLimit::Flush(Clock::time_point now) {
  std::string summary;
  {
    MutexLock lock(mu_);
    if (!begun_ || now - secondBegan_ < kSecond) return;
    summary = TakeSummary();
  }
  if (!summary.empty()) DefaultLogger.Printf("%s", summary);
}

std::string ClientLineLimit::TakeSummary() {
  if (heldBack_ == 0) return "";
  std::string text = std::to_string(heldBack_) + " 条类似记录已省略 (" + kind_ + "; 客户端: ";
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (i > 0) text += ", ";
    text += EscapeForLog(clients_[i]);
  }
  text += ")";
  heldBack_ = 0;
  clients_.clear();
  return text;
}
