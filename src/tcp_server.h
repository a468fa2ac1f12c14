// Sensor ingestion over TCP: the reading record parser, the client registry
// and the listener on the device port with one handler thread per connection.
// parseData is pure; every registry operation takes clientsMutex itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "types.h"

struct ParsedReading {
  int64_t sensorID = 0;
  double x = 0, y = 0, z = 0;
  Status err;  // empty on success; then all numbers are 0 on failure
};
// Finds the first reading record anywhere in `data` (any bytes).
ParsedReading parseData(std::string_view data);

// Client registry.
void addClient(const std::string& addr);
void updateClientLastSeen(const std::string& addr);
void removeClient(const std::string& addr);
// Copies of the live entries; drops entries older than 24 hours.
std::vector<ClientSnapshotEntry> getAllClients();
std::string formatDuration(int64_t nanoseconds);
void startClientCleanup();

// Listens on `address` (":10002" = every local address) and serves forever;
// returns only when the listening socket cannot be opened.
Status StartTCPServer(const std::string& address);
