// The client registry: one entry per device connection's peer address text,
// with its last-seen time. Every function takes the registry's lock itself,
// holds it only to look up, change or copy entries, and writes its log lines
// (through the server logger, dropped before InitLogger) after releasing it;
// any thread may call any of them. Ages come from the monotonic clock, so
// moving the wall clock changes none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
