// The HTTP interface: the router, the JSON API handlers and the server with
// one thread per connection. Handlers are pure functions of the request.
#pragma once

#include <string>

#include "http_types.h"
#include "status.h"

// Prints the start line, listens on `address` (":10001" = every local
// address) and serves until serving fails; returns that error.
Status StartHTTPServer(const std::string& address);
