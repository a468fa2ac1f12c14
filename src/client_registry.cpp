// The wall-clock reading of an entry is kept only to be reported. Lines go
// to the server logger; before InitLogger (unit tests of the registry alone)
// they are dropped.
#include "client_registry.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "listener.h"
#include "logger.h"
#include "mutex.h"

namespace {

// One reading of the two clocks, in nanoseconds since their epochs.
struct ClientClockReading {
  int64_t monotonicNs = 0;  // ages are measured on it
  int64_t wallNs = 0;       // since the Unix epoch; only reported
};

// What a connection's address text says about its peer: fixed once the entry
// is made, shared (not copied) by snapshots.
struct PeerText {
  std::string address;  // the key
  std::string IP;       // host part of the peer address text, without brackets
  std::string Port;     // port part as written, or "unknown"
};

struct ClientInfo {
  std::shared_ptr<const PeerText> peer;  // null: a free slot
  ClientClockReading LastSeen;
  bool Open = true;  // its connection has not ended yet
};

// The registry is a table of slots that never move (a removed entry leaves a
// free slot for the next one) and an index from the peer address text to its
// slot; both guarded by clientsMutex. The lock is held only to look up,
// change or copy entries, never to format, allocate a list or log, and a
// snapshot copies the table a bounded number of slots at a time, so no caller
// waits long for it whatever the registry holds.
Mutex clientsMutex;
std::vector<ClientInfo> slots GUARDED_BY(clientsMutex);
std::vector<uint32_t> freeSlots GUARDED_BY(clientsMutex);
std::unordered_map<std::string, uint32_t> clients GUARDED_BY(clientsMutex);
// Held by whatever walks the whole table (a snapshot, an expiry pass), so
// that only the walker removes entries while it walks: a walk therefore sees
// every entry that lives throughout it exactly once.
Mutex walkMutex;
constexpr size_t kSlotsPerLock = 1024;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

constexpr int64_t kOnlineWindow = 10 * kMinute;
constexpr int64_t kRetention = 24 * kHour;
constexpr auto kExpiryPeriod = std::chrono::hours(1);

std::atomic<ClockSource*> currentClock{&RealClocks()};

ClientClockReading Now() {
  ClockSource& clock = *currentClock.load();
  using std::chrono::nanoseconds;
  return {std::chrono::duration_cast<nanoseconds>(clock.Steady().time_since_epoch()).count(),
          std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count()};
}

// Local date-times of wall-clock readings. localtime_r takes the C library's
// time zone lock, which every log line's time stamp takes too; a snapshot of
// many entries seen within the same second converts that second once.
class LocalTimes {
 public:
  DateTime At(int64_t wallNs) {
    int64_t seconds = wallNs / kSecond;
    int64_t nanos = wallNs % kSecond;
    if (nanos < 0) {
      nanos += kSecond;
      --seconds;
    }
    if (!converted_ || seconds != second_) {
      const time_t t = static_cast<time_t>(seconds);
      local_ = tm{};
      localtime_r(&t, &local_);
      second_ = seconds;
      converted_ = true;
    }
    DateTime dt;
    dt.year = local_.tm_year + 1900;
    dt.month = local_.tm_mon + 1;
    dt.day = local_.tm_mday;
    dt.hour = local_.tm_hour;
    dt.minute = local_.tm_min;
    dt.second = local_.tm_sec;
    dt.nanosecond = static_cast<int32_t>(nanos);
    dt.utcOffsetSeconds = static_cast<int32_t>(local_.tm_gmtoff);
    return dt;
  }

 private:
  bool converted_ = false;
  int64_t second_ = 0;
  tm local_{};
};

}  // namespace

void SetClientClock(ClockSource* c) { currentClock.store(c ? c : &RealClocks()); }

void addClient(const std::string& addr) {
  auto peer = std::make_shared<PeerText>();
  peer->address = addr;
  Status splitError;
  if (auto split = SplitHostPort(addr); split.ok()) {
    peer->IP = std::move(split->first);
    peer->Port = std::move(split->second);
  } else {
    splitError = split.status();
    peer->IP = addr;
    peer->Port = "unknown";
  }
  std::shared_ptr<const PeerText> replaced;  // let go of after the lock
  {
    MutexLock lock(clientsMutex);
    auto [it, fresh] = clients.try_emplace(addr, 0);
    if (fresh) {
      if (freeSlots.empty()) {
        it->second = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
      } else {
        it->second = freeSlots.back();
        freeSlots.pop_back();
      }
    }
    ClientInfo& slot = slots[it->second];
    replaced = std::exchange(slot.peer, std::move(peer));
    slot.LastSeen = Now();
    slot.Open = true;
  }
  if (!splitError.ok()) LogTo(Logger, "解析客户端地址失败 %s: %v", addr, splitError);
  LogTo(Logger, "添加新客户端: %s", addr);
}

void updateClientLastSeen(const std::string& addr) {
  MutexLock lock(clientsMutex);
  if (auto it = clients.find(addr); it != clients.end()) slots[it->second].LastSeen = Now();
}

void removeClient(const std::string& addr) {
  bool known = false;
  {
    MutexLock lock(clientsMutex);
    if (auto it = clients.find(addr); it != clients.end()) {
      slots[it->second].LastSeen = Now();
      slots[it->second].Open = false;
      known = true;
    }
  }
  if (known) LogTo(Logger, "客户端标记为断开连接: %s", addr);
}

namespace {

using SlotCopy = std::pair<ClientInfo, int64_t>;  // an entry and its age

// Walks the table kSlotsPerLock slots per hold of the lock, reading the clock
// once per hold. Entries older than the retention leave the table (moved
// into `expired`); copies of the others, with their ages, go to `take` one
// batch at a time after the lock is released. So the lock is free while a
// batch is worked on, and a device refreshing its entry gets it between two
// batches: were the next batch taken at once, the walker would win the lock
// again before the woken device ran (the mutex is not fair), and a device
// could wait out many batches in a row.
template <typename Take>
void WalkSlots(Take take, std::vector<std::shared_ptr<const PeerText>>& expired) {
  MutexLock walk(walkMutex);
  std::vector<SlotCopy> batch;
  batch.reserve(kSlotsPerLock);
  for (size_t start = 0;; start += kSlotsPerLock) {
    batch.clear();
    // Room made before the lock: nothing grows while it is held.
    if (expired.capacity() - expired.size() < kSlotsPerLock) {
      expired.reserve(std::max(2 * expired.capacity(), expired.size() + kSlotsPerLock));
    }
    bool last = false;
    {
      MutexLock lock(clientsMutex);
      const int64_t now = Now().monotonicNs;
      const size_t end = std::min(slots.size(), start + kSlotsPerLock);
      for (size_t i = start; i < end; ++i) {
        ClientInfo& slot = slots[i];
        if (!slot.peer) continue;
        const int64_t age = now - slot.LastSeen.monotonicNs;
        if (age > kRetention) {
          clients.erase(slot.peer->address);
          expired.push_back(std::move(slot.peer));
          slot.peer = nullptr;
          freeSlots.push_back(static_cast<uint32_t>(i));
        } else {
          batch.emplace_back(slot, age);
        }
      }
      last = end == slots.size();
    }
    take(batch);
    if (last) return;
  }
}

}  // namespace

std::vector<ClientSnapshotEntry> getAllClients() {
  size_t entries = 0;
  {
    MutexLock lock(clientsMutex);
    entries = clients.size();
  }
  std::vector<ClientSnapshotEntry> list;
  list.reserve(entries);
  std::vector<std::shared_ptr<const PeerText>> expired;  // dropped silently
  LocalTimes localTimes;
  WalkSlots(
      [&](const std::vector<SlotCopy>& batch) {
        for (const auto& [info, age] : batch) {
          ClientSnapshotEntry entry;
          entry.address = info.peer->address;
          entry.ip = info.peer->IP;
          entry.port = info.peer->Port;
          entry.lastSeen = localTimes.At(info.LastSeen.wallNs);
          entry.isOnline = age < kOnlineWindow;
          entry.open = info.Open;
          entry.lastSeenFormatted = formatDuration(age);
          list.push_back(std::move(entry));
        }
      },
      expired);
  return list;
}

std::string formatDuration(int64_t d) {
  if (d < kMinute) return "刚刚";
  if (d < kHour) return std::to_string(d / kMinute) + "分钟前";
  if (d < kDay) return std::to_string(d / kHour) + "小时前";
  return std::to_string(d / kDay) + "天前";
}

void expireClients() {
  std::vector<std::shared_ptr<const PeerText>> expired;
  WalkSlots([](const std::vector<SlotCopy>&) {}, expired);
  for (const auto& peer : expired) LogTo(Logger, "移除过期客户端: %s", peer->address);
}

size_t ClientCount() {
  MutexLock lock(clientsMutex);
  return clients.size();
}

void ResetClients() {
  MutexLock walk(walkMutex);
  MutexLock lock(clientsMutex);
  clients.clear();
  slots.clear();
  freeSlots.clear();
}

void startClientCleanup() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kExpiryPeriod);
      expireClients();
    }
  }).detach();
}
