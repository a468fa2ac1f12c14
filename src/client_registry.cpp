// The wall-clock reading of an entry is kept only to be reported. Lines go
// to the server logger; before InitLogger (unit tests of the registry alone)
// they are dropped.
#include "client_registry.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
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

// One entry, about 140 bytes with its index node and address text: the key
// lives in the index and the entry points at it (the index's nodes never
// move); host and port are split off again only when a snapshot is taken.
struct ClientInfo {
  const std::string* address = nullptr;  // the key; null: a free slot
  ClientClockReading LastSeen;
  // Entries whose connection has closed form a list in the order of their
  // last sign of life, oldest first: the order of eviction.
  uint32_t closedPrev = 0;
  uint32_t closedNext = 0;
  bool Open = true;  // its connection has not ended yet
};
constexpr uint32_t kNoSlot = UINT32_MAX;

// The registry is a table of slots that never move (a removed entry leaves a
// free slot for the next one) and an index from the peer address text to its
// slot; both guarded by clientsMutex. The lock is held only to look up,
// change or copy entries, never to format, allocate a list or log, and a
// walk copies the table a bounded number of slots at a time, so no caller
// waits long for it whatever the registry holds. Since slots never move, a
// walk by slot number lists every entry that lives throughout it once.
Mutex clientsMutex;
std::vector<ClientInfo> slots GUARDED_BY(clientsMutex);
std::vector<uint32_t> freeSlots GUARDED_BY(clientsMutex);
std::unordered_map<std::string, uint32_t> clients GUARDED_BY(clientsMutex);
uint32_t closedHead GUARDED_BY(clientsMutex) = kNoSlot;  // closed longest ago
uint32_t closedTail GUARDED_BY(clientsMutex) = kNoSlot;
size_t maxClients GUARDED_BY(clientsMutex) = kDefaultMaxClients;
std::atomic<uint64_t> evictions{0};
std::atomic<bool> evictionLogged{false};

void Unlink(uint32_t i) REQUIRES(clientsMutex) {
  ClientInfo& e = slots[i];
  (e.closedPrev == kNoSlot ? closedHead : slots[e.closedPrev].closedNext) = e.closedNext;
  (e.closedNext == kNoSlot ? closedTail : slots[e.closedNext].closedPrev) = e.closedPrev;
  e.closedPrev = e.closedNext = kNoSlot;
}

void AppendClosed(uint32_t i) REQUIRES(clientsMutex) {
  ClientInfo& e = slots[i];
  e.closedPrev = closedTail;
  e.closedNext = kNoSlot;
  (closedTail == kNoSlot ? closedHead : slots[closedTail].closedNext) = i;
  closedTail = i;
}

// Takes entry `i` out of the table; its key goes to `dropped` so that the
// text is freed (or logged) after the lock.
void Drop(uint32_t i, std::vector<std::string>& dropped) REQUIRES(clientsMutex) {
  ClientInfo& e = slots[i];
  if (!e.Open) Unlink(i);
  auto node = clients.extract(*e.address);
  dropped.push_back(std::move(node.key()));
  e.address = nullptr;
  freeSlots.push_back(i);
}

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
  Status splitError;
  if (auto split = SplitHostPort(addr); !split.ok()) splitError = split.status();
  std::vector<std::string> evicted;  // freed after the lock
  {
    MutexLock lock(clientsMutex);
    auto found = clients.find(addr);
    if (found == clients.end()) {
      if (clients.size() >= maxClients && closedHead != kNoSlot) Drop(closedHead, evicted);
      found = clients.try_emplace(addr, 0).first;
      if (freeSlots.empty()) {
        found->second = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
      } else {
        found->second = freeSlots.back();
        freeSlots.pop_back();
      }
      slots[found->second].address = &found->first;
    } else if (!slots[found->second].Open) {
      Unlink(found->second);
    }
    ClientInfo& slot = slots[found->second];
    slot.LastSeen = Now();
    slot.Open = true;
  }
  if (!evicted.empty()) {
    evictions.fetch_add(evicted.size(), std::memory_order_relaxed);
    if (!evictionLogged.exchange(true)) {
      LogTo(Logger, "设备登记表已满，最早断开连接的条目开始被移除 (首个: %s)", evicted.front());
    }
  }
  if (!splitError.ok()) LogTo(Logger, "解析客户端地址失败 %s: %v", addr, splitError);
  LogTo(Logger, "添加新客户端: %s", addr);
}

void updateClientLastSeen(const std::string& addr) {
  MutexLock lock(clientsMutex);
  if (auto it = clients.find(addr); it != clients.end()) {
    slots[it->second].LastSeen = Now();
    // A closed entry seen again keeps the closed list in order of last sight.
    if (!slots[it->second].Open) {
      Unlink(it->second);
      AppendClosed(it->second);
    }
  }
}

void removeClient(const std::string& addr) {
  bool known = false;
  {
    MutexLock lock(clientsMutex);
    if (auto it = clients.find(addr); it != clients.end()) {
      ClientInfo& e = slots[it->second];
      e.LastSeen = Now();
      if (!e.Open) Unlink(it->second);
      e.Open = false;
      AppendClosed(it->second);
      known = true;
    }
  }
  if (known) LogTo(Logger, "客户端标记为断开连接: %s", addr);
}

namespace {

// A copy of an entry taken under the lock, with its age. The address text is
// copied into the copy itself, so that taking it allocates nothing while the
// lock is held (a peer address text is at most 63 bytes: a full IPv6
// address, a zone, brackets and port); only a longer one is allocated.
struct SlotCopy {
  char text[64];
  uint8_t length = 0;
  std::string longText;
  ClientClockReading LastSeen;
  bool Open = false;
  int64_t age = 0;

  void SetAddress(const std::string& a) {
    if (a.size() <= sizeof text) {
      std::memcpy(text, a.data(), a.size());
      length = static_cast<uint8_t>(a.size());
    } else {
      longText = a;
    }
  }
  std::string Address() const {
    return longText.empty() ? std::string(text, length) : longText;
  }
};

// Copies up to kClientsPerPiece slots from walk.nextSlot under one hold of
// the lock, reading the clock once. Entries older than the retention leave
// the table (their keys go to `expired`); copies of the others go to
// `batch`. The caller works on the batch after the lock is released, so a
// device refreshing its entry gets the lock between two batches.
void CopySlots(ClientWalk& walk, std::vector<SlotCopy>& batch, std::vector<std::string>& expired) {
  batch.clear();
  batch.reserve(kClientsPerPiece);
  // Room made before the lock: nothing grows while it is held.
  if (expired.capacity() - expired.size() < kClientsPerPiece) {
    expired.reserve(std::max(2 * expired.capacity(), expired.size() + kClientsPerPiece));
  }
  MutexLock lock(clientsMutex);
  const int64_t now = Now().monotonicNs;
  const size_t end = std::min(slots.size(), walk.nextSlot + kClientsPerPiece);
  for (size_t i = walk.nextSlot; i < end; ++i) {
    ClientInfo& slot = slots[i];
    if (!slot.address) continue;
    const int64_t age = now - slot.LastSeen.monotonicNs;
    if (age > kRetention) {
      Drop(static_cast<uint32_t>(i), expired);
    } else {
      SlotCopy& copy = batch.emplace_back();
      copy.SetAddress(*slot.address);
      copy.LastSeen = slot.LastSeen;
      copy.Open = slot.Open;
      copy.age = age;
    }
  }
  walk.nextSlot = std::max(walk.nextSlot, end);
  walk.done = walk.nextSlot >= slots.size();
}

void AppendSnapshotEntries(const std::vector<SlotCopy>& batch, LocalTimes& localTimes,
                           std::vector<ClientSnapshotEntry>& out) {
  for (const SlotCopy& info : batch) {
    ClientSnapshotEntry entry;
    entry.address = info.Address();
    if (auto split = SplitHostPort(entry.address); split.ok()) {
      entry.ip = std::move(split->first);
      entry.port = std::move(split->second);
    } else {
      entry.ip = entry.address;
      entry.port = "unknown";
    }
    entry.lastSeen = localTimes.At(info.LastSeen.wallNs);
    entry.isOnline = info.age < kOnlineWindow;
    entry.open = info.Open;
    entry.lastSeenFormatted = formatDuration(info.age);
    out.push_back(std::move(entry));
  }
}

}  // namespace

void NextClients(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) {
  std::vector<SlotCopy> batch;
  std::vector<std::string> expired;  // dropped silently
  LocalTimes localTimes;
  CopySlots(walk, batch, expired);
  AppendSnapshotEntries(batch, localTimes, out);
}

std::vector<ClientSnapshotEntry> getAllClients() {
  size_t entries = 0;
  {
    MutexLock lock(clientsMutex);
    entries = clients.size();
  }
  std::vector<ClientSnapshotEntry> list;
  list.reserve(entries);
  std::vector<SlotCopy> batch;
  std::vector<std::string> expired;  // dropped silently
  LocalTimes localTimes;
  for (ClientWalk walk; !walk.done;) {
    CopySlots(walk, batch, expired);
    AppendSnapshotEntries(batch, localTimes, list);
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
  std::vector<SlotCopy> batch;
  std::vector<std::string> expired;
  for (ClientWalk walk; !walk.done;) CopySlots(walk, batch, expired);
  for (const std::string& address : expired) LogTo(Logger, "移除过期客户端: %s", address);
}

size_t ClientCount() {
  MutexLock lock(clientsMutex);
  return clients.size();
}

void ResetClients() {
  MutexLock lock(clientsMutex);
  clients.clear();
  slots.clear();
  freeSlots.clear();
  closedHead = closedTail = kNoSlot;
  maxClients = kDefaultMaxClients;
}

void SetClientRegistryLimit(size_t maxEntries) {
  MutexLock lock(clientsMutex);
  maxClients = std::max<size_t>(1, maxEntries);
}

uint64_t ClientEvictions() { return evictions.load(std::memory_order_relaxed); }

Result<size_t> LoadClientRegistryLimit(const std::function<const char*(const char*)>& getenv) {
  const char* text = getenv("VANTREL_REGISTRY_MAX_ENTRIES");
  if (text == nullptr || *text == '\0') return kDefaultMaxClients;
  const std::string_view t(text);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A slot number must fit 32 bits with one value to spare.
  if (ec != std::errc() || end != t.data() + t.size() || v < 1 || v >= kNoSlot) {
    return Status::Error("VANTREL_REGISTRY_MAX_ENTRIES 不是有效的条目数: \"" + std::string(t) +
                         "\"");
  }
  return static_cast<size_t>(v);
}

void startClientCleanup() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kExpiryPeriod);
      expireClients();
    }
  }).detach();
}
