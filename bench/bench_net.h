// Client sockets of the benchmark programs: blocking TCP connections to the
// server's ports on this machine, and whole sends. No state of its own; any
// thread may call it.
#pragma once

#include <string_view>

namespace bench {

struct ConnectOptions {
  int receiveBuffer = 0;          // SO_RCVBUF in bytes, set before connecting; 0: the default
  bool noDelay = false;           // TCP_NODELAY
  int receiveTimeoutSeconds = 0;  // SO_RCVTIMEO; 0: reads wait for ever
};

// A blocking connection to 127.0.0.1:`port`, or -1 when it could not be made.
int ConnectLoopback(int port, const ConnectOptions& options = {});

// Sends all of `data` (MSG_NOSIGNAL); false when the connection broke first.
bool SendAll(int fd, std::string_view data);

}  // namespace bench
