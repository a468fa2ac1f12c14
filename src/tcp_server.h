// The device port: a listener with one handler thread per connection. A
// handler owns its socket and closes it on every way out.
#pragma once

#include <string>

#include "status.h"

// Listens on `address` (":10002" = every local address) and serves forever;
// returns only when the listening socket cannot be opened.
Status StartTCPServer(const std::string& address);
