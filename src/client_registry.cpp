// The wall-clock reading of an entry is kept only to be reported. Lines go
// to the server logger (standard error before InitLogger, as in the unit
// tests of the registry alone).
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

// One entry, about 140 bytes with its index node and address text: the key
// lives in the index and the entry points at it (the index's nodes never
// move); host and port are split off again only when a snapshot is taken.
struct ClientRegistry::Entry {
  const std::pmr::string* address = nullptr;  // the key; null: a free slot
  ClientClockReading LastSeen;
  // Entries whose connection has closed form a list in the order of their
  // last sign of life, oldest first: the order of eviction.
  uint32_t closedPrev = 0;
  uint32_t closedNext = 0;
  bool Open = true;  // its connection has not ended yet
};

namespace {
constexpr uint32_t kNoSlot = ClientRegistry::kNoSlot;
}  // namespace

void ClientRegistry::Unlink(uint32_t i) {
  Entry& e = slots_[i];
  (e.closedPrev == kNoSlot ? closedHead_ : slots_[e.closedPrev].closedNext) = e.closedNext;
  (e.closedNext == kNoSlot ? closedTail_ : slots_[e.closedNext].closedPrev) = e.closedPrev;
  e.closedPrev = e.closedNext = kNoSlot;
}

void ClientRegistry::AppendClosed(uint32_t i) {
  Entry& e = slots_[i];
  e.closedPrev = closedTail_;
  e.closedNext = kNoSlot;
  (closedTail_ == kNoSlot ? closedHead_ : slots_[closedTail_].closedNext) = i;
  closedTail_ = i;
}

// Takes entry `i` out of the table; a copy of its key goes to `dropped` so
// that the text is logged after the lock (the key itself goes back to the
// index's pool, which the lock guards).
void ClientRegistry::Drop(uint32_t i, std::vector<std::string>& dropped) {
  Entry& e = slots_[i];
  if (!e.Open) Unlink(i);
  auto node = clients_.extract(*e.address);
  dropped.emplace_back(std::string_view(node.key()));
  e.address = nullptr;
  freeSlots_.push_back(i);
}

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

constexpr int64_t kOnlineWindow = 10 * kMinute;
constexpr int64_t kRetention = 24 * kHour;
constexpr auto kExpiryPeriod = std::chrono::hours(1);

}  // namespace

ClientClockReading ClientRegistry::Now() const {
  ClockSource& clock = *clock_.load();
  using std::chrono::nanoseconds;
  return {std::chrono::duration_cast<nanoseconds>(clock.Steady().time_since_epoch()).count(),
          std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count()};
}

namespace {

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

ClientRegistry::ClientRegistry() = default;
ClientRegistry::~ClientRegistry() = default;

void ClientRegistry::SetClock(ClockSource* c) { clock_.store(c ? c : &RealClocks()); }

void ClientRegistry::Add(const std::string& addr) {
  Status splitError;
  if (auto split = SplitHostPort(addr); !split.ok()) splitError = split.status();
  std::vector<std::string> evicted;  // freed after the lock
  {
    MutexLock lock(mu_);
    auto found = clients_.find(std::string_view(addr));
    if (found == clients_.end()) {
      if (clients_.size() >= maxClients_ && closedHead_ != kNoSlot) Drop(closedHead_, evicted);
      found = clients_.emplace(std::piecewise_construct, std::forward_as_tuple(std::string_view(addr)),
                               std::forward_as_tuple(0))
                  .first;
      if (freeSlots_.empty()) {
        found->second = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
      } else {
        found->second = freeSlots_.back();
        freeSlots_.pop_back();
      }
      slots_[found->second].address = &found->first;
    } else if (!slots_[found->second].Open) {
      Unlink(found->second);
    }
    Entry& slot = slots_[found->second];
    slot.LastSeen = Now();
    slot.Open = true;
  }
  if (!evicted.empty()) {
    evictions_.fetch_add(evicted.size(), std::memory_order_relaxed);
    if (!evictionLogged_.exchange(true)) {
      Logger.Printf("设备登记表已满，最早断开连接的条目开始被移除 (首个: %s)", evicted.front());
    }
  }
  if (!splitError.ok()) Logger.Printf("解析客户端地址失败 %s: %v", addr, splitError);
  Logger.Printf("添加新客户端: %s", addr);
}

void ClientRegistry::Update(const std::string& addr) {
  MutexLock lock(mu_);
  if (auto it = clients_.find(std::string_view(addr)); it != clients_.end()) {
    slots_[it->second].LastSeen = Now();
    // A closed entry seen again keeps the closed list in order of last sight.
    if (!slots_[it->second].Open) {
      Unlink(it->second);
      AppendClosed(it->second);
    }
  }
}

void ClientRegistry::Remove(const std::string& addr) {
  bool known = false;
  {
    MutexLock lock(mu_);
    if (auto it = clients_.find(std::string_view(addr)); it != clients_.end()) {
      Entry& e = slots_[it->second];
      e.LastSeen = Now();
      if (!e.Open) Unlink(it->second);
      e.Open = false;
      AppendClosed(it->second);
      known = true;
    }
  }
  if (known) Logger.Printf("客户端标记为断开连接: %s", addr);
}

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

  void SetAddress(std::string_view a) {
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
void ClientRegistry::CopySlots(ClientWalk& walk, std::vector<SlotCopy>& batch,
                               std::vector<std::string>& expired) {
  batch.clear();
  batch.reserve(kClientsPerPiece);
  // Room made before the lock: nothing grows while it is held.
  if (expired.capacity() - expired.size() < kClientsPerPiece) {
    expired.reserve(std::max(2 * expired.capacity(), expired.size() + kClientsPerPiece));
  }
  MutexLock lock(mu_);
  const int64_t now = Now().monotonicNs;
  const size_t end = std::min(slots_.size(), walk.nextSlot + kClientsPerPiece);
  for (size_t i = walk.nextSlot; i < end; ++i) {
    Entry& slot = slots_[i];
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
  walk.done = walk.nextSlot >= slots_.size();
}

namespace {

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

void ClientRegistry::Next(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) {
  std::vector<SlotCopy> batch;
  std::vector<std::string> expired;  // dropped silently
  LocalTimes localTimes;
  CopySlots(walk, batch, expired);
  AppendSnapshotEntries(batch, localTimes, out);
}

std::vector<ClientSnapshotEntry> ClientRegistry::Snapshot() {
  size_t entries = 0;
  {
    MutexLock lock(mu_);
    entries = clients_.size();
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

void ClientRegistry::Expire() {
  std::vector<SlotCopy> batch;
  std::vector<std::string> expired;
  for (ClientWalk walk; !walk.done;) CopySlots(walk, batch, expired);
  for (const std::string& address : expired) Logger.Printf("移除过期客户端: %s", address);
}

size_t ClientRegistry::Count() const {
  MutexLock lock(mu_);
  return clients_.size();
}

void ClientRegistry::SetLimit(size_t maxEntries) {
  MutexLock lock(mu_);
  maxClients_ = std::max<size_t>(1, maxEntries);
}

uint64_t ClientRegistry::Evictions() const { return evictions_.load(std::memory_order_relaxed); }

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

void ClientRegistry::StartCleanup() {
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(kExpiryPeriod);
      Expire();
    }
  }).detach();
}
