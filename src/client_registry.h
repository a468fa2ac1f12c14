// The client registry: one entry per device connection's peer address text,
// with its last-seen time, at most a set number of them (the entry of the
// connection that closed longest ago leaves first; an open connection's
// entry never does). Every method takes the registry's lock itself, holds
// it only to look up, change or copy entries, and writes its log lines
// (through the server logger) after releasing it;
// any thread may call any of them. Ages come from the monotonic clock, so
// moving the wall clock changes none. The process's one is owned by Services
// (services.h); tests build their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "mutex.h"
#include "status.h"
#include "types.h"

// A walk over the registry one bounded piece at a time, holding nothing
// between pieces (so a reader may take as long as it likes over each). An
// entry that lives throughout the walk is listed exactly once; one added or
// removed meanwhile may or may not be.
struct ClientWalk {
  size_t nextSlot = 0;
  bool done = false;
};
// Entries a walk copies under one hold of the lock.
inline constexpr size_t kClientsPerPiece = 1024;
// The default of the most entries kept.
inline constexpr size_t kDefaultMaxClients = 100000;

struct ClientClockReading {
  int64_t monotonicNs = 0;  // ages are measured on it
  int64_t wallNs = 0;       // since the Unix epoch; only reported
};
struct SlotCopy;

class ClientRegistry {
 public:
  ClientRegistry();
  ~ClientRegistry();
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Registers (or replaces) the entry of `addr` with a last-seen time of now.
  void Add(const std::string& addr) EXCLUDES(mu_);
  // Refreshes the last-seen time of an existing entry; creates none.
  void Update(const std::string& addr) EXCLUDES(mu_);
  // Marks a connection's end: refreshes an existing entry, marks it closed
  // and logs it. The entry stays in the registry.
  void Remove(const std::string& addr) EXCLUDES(mu_);
  // Copies of the live entries in no particular order; drops entries whose
  // age exceeds 24 hours. Possibly empty.
  std::vector<ClientSnapshotEntry> Snapshot() EXCLUDES(mu_);
  // Appends copies of the next at most kClientsPerPiece live entries to
  // `out` (dropping, silently, those older than 24 hours) and sets walk.done
  // after the last one.
  void Next(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) EXCLUDES(mu_);
  // One pass of the expiry task: removes and logs every entry older than 24 hours.
  void Expire() EXCLUDES(mu_);
  // The number of entries, expired ones included.
  size_t Count() const EXCLUDES(mu_);
  // The most entries kept; adding one more first evicts the entry whose
  // connection closed longest ago. With every entry's connection open the
  // registry grows past the limit (such entries are bounded by the open
  // connections). Default kDefaultMaxClients; any thread, at any time.
  void SetLimit(size_t maxEntries) EXCLUDES(mu_);
  // How many entries the limit has evicted since the registry was built.
  uint64_t Evictions() const;
  // The clock the registry reads (Now and Steady). Tests install their own;
  // nullptr restores the system's. Safe to call at any time; `clock` must
  // outlive its use.
  void SetClock(ClockSource* clock);
  // The hourly expiry task on a thread of its own; the registry must live
  // for the rest of the process.
  void StartCleanup();

  static constexpr uint32_t kNoSlot = UINT32_MAX;

 private:
  struct Entry;
  ClientClockReading Now() const;
  void Unlink(uint32_t i) REQUIRES(mu_);
  void AppendClosed(uint32_t i) REQUIRES(mu_);
  void Drop(uint32_t i, std::vector<std::string>& dropped) REQUIRES(mu_);
  void CopySlots(ClientWalk& walk, std::vector<SlotCopy>& batch,
                 std::vector<std::string>& expired) EXCLUDES(mu_);

  std::atomic<ClockSource*> clock_{&RealClocks()};
  std::atomic<uint64_t> evictions_{0};
  std::atomic<bool> evictionLogged_{false};

  // A table of slots that never move (a removed entry leaves a free slot for
  // the next one) and an index from the peer address text to its slot. The
  // lock is held only to look up, change or copy entries, never to format,
  // allocate a list or log, and a walk copies the table a bounded number of
  // slots at a time, so no caller waits long for it whatever the registry
  // holds. Since slots never move, a walk by slot number lists every entry
  // that lives throughout it once.
  // The index's nodes and keys come from a pool of its own, in blocks, not
  // one small allocation each from whichever device thread added it: kept
  // for a day among that thread's freed memory, each would hold a page of
  // it resident after the connection closed.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  mutable Mutex mu_;
  std::pmr::unsynchronized_pool_resource keys_ GUARDED_BY(mu_);
  std::vector<Entry> slots_ GUARDED_BY(mu_);
  std::vector<uint32_t> freeSlots_ GUARDED_BY(mu_);
  std::pmr::unordered_map<std::pmr::string, uint32_t, KeyHash, KeyEqual> clients_ GUARDED_BY(mu_){
      &keys_};
  uint32_t closedHead_ GUARDED_BY(mu_) = kNoSlot;  // closed longest ago
  uint32_t closedTail_ GUARDED_BY(mu_) = kNoSlot;
  size_t maxClients_ GUARDED_BY(mu_) = kDefaultMaxClients;
};

// VANTREL_REGISTRY_MAX_ENTRIES (a whole number of at least 1), or the
// default when it is unset or empty; an error naming the refused text.
Result<size_t> LoadClientRegistryLimit(const std::function<const char*(const char*)>& getenv);
// "刚刚", "%d分钟前", "%d小时前" or "%d天前" for a duration in nanoseconds.
std::string formatDuration(int64_t nanoseconds);
