// Socket addresses of both ports: listen addresses ("host:port") and the text
// a peer's address is logged and registered under. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "status.h"

struct sockaddr;

// Splits "host:port" or "[host]:port" (a scoped IPv6 host keeps its zone).
// Fails with a text naming the address and the reason.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The peer address text of a socket address: "192.0.2.7:501" for IPv4 (also
// when it arrived IPv4-mapped), "[2001:db8::1]:501" or "[fe80::1%eth0]:501"
// for IPv6. Unknown families give a text without a colon.
std::string PeerAddressText(const sockaddr* address, unsigned length);
