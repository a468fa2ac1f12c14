// The wall-clock reading of an entry is kept only to be reported.
#include "client_registry.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>

#include "listener.h"
#include "logger.h"
#include "mutex.h"

namespace {

struct ClientInfo {
  std::string IP;    // host part of the peer address text, without brackets
  std::string Port;  // port part as written, or "unknown"
  ClientClockReading LastSeen;
};

Mutex clientsMutex;
// Keyed by the peer address text.
std::unordered_map<std::string, ClientInfo> clients GUARDED_BY(clientsMutex);

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

constexpr int64_t kOnlineWindow = 10 * kMinute;
constexpr int64_t kRetention = 24 * kHour;
constexpr auto kExpiryPeriod = std::chrono::hours(1);

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
}

ClientClockReading SystemClock() { return {ReadClock(CLOCK_MONOTONIC), ReadClock(CLOCK_REALTIME)}; }

std::atomic<ClientClock> currentClock{&SystemClock};

ClientClockReading Now() { return currentClock.load()(); }

// The registry logs through the server logger; before InitLogger there is
// none (unit tests of the registry alone) and the line is dropped.
template <typename... Args>
void LogLine(LogFormat<Args...> format, const Args&... args) {
  if (std::shared_ptr<Log> log = Logger.load()) log->Printf(format, args...);
}

DateTime LocalDateTime(int64_t wallNs) {
  int64_t seconds = wallNs / kSecond;
  int64_t nanos = wallNs % kSecond;
  if (nanos < 0) {
    nanos += kSecond;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&t, &local);
  DateTime dt;
  dt.year = local.tm_year + 1900;
  dt.month = local.tm_mon + 1;
  dt.day = local.tm_mday;
  dt.hour = local.tm_hour;
  dt.minute = local.tm_min;
  dt.second = local.tm_sec;
  dt.nanosecond = static_cast<int32_t>(nanos);
  dt.utcOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return dt;
}

}  // namespace

void SetClientClock(ClientClock c) { currentClock.store(c ? c : &SystemClock); }

void addClient(const std::string& addr) {
  MutexLock lock(clientsMutex);
  ClientInfo info;
  if (auto split = SplitHostPort(addr); split.ok()) {
    info.IP = std::move(split->first);
    info.Port = std::move(split->second);
  } else {
    LogLine("解析客户端地址失败 %s: %v", addr, split.status());
    info.IP = addr;
    info.Port = "unknown";
  }
  info.LastSeen = Now();
  clients.insert_or_assign(addr, std::move(info));
  LogLine("添加新客户端: %s", addr);
}

void updateClientLastSeen(const std::string& addr) {
  MutexLock lock(clientsMutex);
  if (auto it = clients.find(addr); it != clients.end()) it->second.LastSeen = Now();
}

void removeClient(const std::string& addr) {
  MutexLock lock(clientsMutex);
  if (auto it = clients.find(addr); it != clients.end()) {
    it->second.LastSeen = Now();
    LogLine("客户端标记为断开连接: %s", addr);
  }
}

std::vector<ClientSnapshotEntry> getAllClients() {
  MutexLock lock(clientsMutex);
  const int64_t now = Now().monotonicNs;
  std::vector<ClientSnapshotEntry> list;
  list.reserve(clients.size());
  for (auto it = clients.begin(); it != clients.end();) {
    const int64_t age = now - it->second.LastSeen.monotonicNs;
    if (age > kRetention) {
      it = clients.erase(it);
      continue;
    }
    ClientSnapshotEntry entry;
    entry.address = it->first;
    entry.ip = it->second.IP;
    entry.port = it->second.Port;
    entry.lastSeen = LocalDateTime(it->second.LastSeen.wallNs);
    entry.isOnline = age < kOnlineWindow;
    entry.lastSeenFormatted = formatDuration(age);
    list.push_back(std::move(entry));
    ++it;
  }
  return list;
}

std::string formatDuration(int64_t d) {
  if (d < kMinute) return "刚刚";
  if (d < kHour) return std::to_string(d / kMinute) + "分钟前";
  if (d < kDay) return std::to_string(d / kHour) + "小时前";
  return std::to_string(d / kDay) + "天前";
}

void expireClients() {
  MutexLock lock(clientsMutex);
  const int64_t now = Now().monotonicNs;
  for (auto it = clients.begin(); it != clients.end();) {
    if (now - it->second.LastSeen.monotonicNs > kRetention) {
      LogLine("移除过期客户端: %s", it->first);
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ClientCount() {
  MutexLock lock(clientsMutex);
  return clients.size();
}

void ResetClients() {
  MutexLock lock(clientsMutex);
  clients.clear();
}

void startClientCleanup() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kExpiryPeriod);
      expireClients();
    }
  }).detach();
}
