// The client registry: one entry per device connection's peer address text,
// with its last-seen time, at most a set number of them (the entry of the
// connection that closed longest ago leaves first; an open connection's
// entry never does). Every function takes the registry's lock itself, holds
// it only to look up, change or copy entries, and writes its log lines
// (through the server logger, dropped before InitLogger) after releasing it;
// any thread may call any of them. Ages come from the monotonic clock, so
// moving the wall clock changes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

#include "clock.h"
#include "types.h"

// Registers (or replaces) the entry of `addr` with a last-seen time of now.
void addClient(const std::string& addr);
// Refreshes the last-seen time of an existing entry; creates none.
void updateClientLastSeen(const std::string& addr);
// Marks a connection's end: refreshes an existing entry, marks it closed
// and logs it. The entry stays in the registry.
void removeClient(const std::string& addr);
// Copies of the live entries in no particular order; drops entries whose age
// exceeds 24 hours. Never null, possibly empty.
std::vector<ClientSnapshotEntry> getAllClients();

// A walk over the registry one bounded piece at a time, holding nothing
// between pieces (so a reader may take as long as it likes over each). An
// entry that lives throughout the walk is listed exactly once; one added or
// removed meanwhile may or may not be.
struct ClientWalk {
  size_t nextSlot = 0;
  bool done = false;
};
// Appends copies of the next at most kClientsPerPiece live entries to `out`
// (dropping, silently, those older than 24 hours) and sets walk.done after
// the last one.
inline constexpr size_t kClientsPerPiece = 1024;
void NextClients(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out);

// The most entries kept; adding one more first evicts the entry whose
// connection closed longest ago. With every entry's connection open the
// registry grows past the limit (such entries are bounded by the open
// connections). Default kDefaultMaxClients; any thread, at any time.
inline constexpr size_t kDefaultMaxClients = 100000;
void SetClientRegistryLimit(size_t maxEntries);
// VANTREL_REGISTRY_MAX_ENTRIES (a whole number of at least 1), or the
// default when it is unset or empty; an error naming the refused text.
Result<size_t> LoadClientRegistryLimit(const std::function<const char*(const char*)>& getenv);
// How many entries the limit has evicted since the process started.
uint64_t ClientEvictions();
// "刚刚", "%d分钟前", "%d小时前" or "%d天前" for a duration in nanoseconds.
std::string formatDuration(int64_t nanoseconds);
// Starts the hourly expiry task on a thread of its own and returns at once.
void startClientCleanup();
// One pass of the expiry task: removes and logs every entry older than 24 hours.
void expireClients();

// The number of entries, expired ones included.
size_t ClientCount();
// Empties the registry without logging (for tests).
void ResetClients();

// The clock the registry reads (Now and Steady). Tests install their own;
// nullptr restores the system's. Safe to call at any time; `clock` must
// outlive its use.
void SetClientClock(ClockSource* clock);
