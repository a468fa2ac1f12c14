// Sensor ingestion over TCP: the reading record parser, the client registry
// and the listener on the device port with one handler thread per connection.
// parseData is pure; every registry operation takes clientsMutex itself and
// writes its log lines while holding it. The registry owns its entries; each
// connection handler owns its socket and closes it on every way out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "status.h"
#include "types.h"

struct sockaddr;

// ---- Reading records ----

struct ParsedReading {
  int64_t sensorID = 0;
  double x = 0, y = 0, z = 0;
  Status err;  // empty on success; then all numbers are 0 on failure
};
// Finds the first reading record anywhere in `data` (any bytes, NULs included)
// and converts it. Fails with "数据格式不正确: <data>" when there is none, or
// with "解析传感器ID失败: ..." / "解析X值失败: ..." (Y, Z) when a number is out
// of range. Values too small for a double read as zero (or a subnormal).
ParsedReading parseData(std::string_view data);

// ---- Client registry ----

// One reading of the registry's two clocks, taken at the same moment.
struct ClientClockReading {
  int64_t monotonicNs = 0;  // steady clock; ages are measured on it
  int64_t wallNs = 0;       // real-time clock, nanoseconds since the Unix epoch
};

struct ClientInfo {
  std::string IP;    // host part of the peer address text, without brackets
  std::string Port;  // port part as written, or "unknown"
  ClientClockReading LastSeen;
};

// Keyed by the peer address text. Both guarded by clientsMutex.
extern std::unordered_map<std::string, ClientInfo> clients;
extern std::mutex clientsMutex;

// Registers (or replaces) the entry of `addr` with a last-seen time of now.
void addClient(const std::string& addr);
// Refreshes the last-seen time of an existing entry; creates none.
void updateClientLastSeen(const std::string& addr);
// Marks a connection's end: refreshes an existing entry and logs it. The
// entry stays in the registry.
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

// The clock the registry reads. Tests install their own; nullptr restores the
// system clocks. Safe to call at any time.
using ClientClock = ClientClockReading (*)();
void SetClientClock(ClientClock clock);

// Splits "host:port" or "[host]:port" (a scoped IPv6 host keeps its zone).
// Fails with a text naming the address and the reason.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// ---- TCP ingestion server ----

// The peer address text of a socket address: "192.0.2.7:501" for IPv4 (also
// when it arrived IPv4-mapped), "[2001:db8::1]:501" or "[fe80::1%eth0]:501"
// for IPv6. Unknown families give a text without a colon.
std::string PeerAddressText(const sockaddr* address, unsigned length);

// Listens on `address` (":10002" = every local address) and serves forever;
// returns only when the listening socket cannot be opened.
Status StartTCPServer(const std::string& address);
