// The device port: its listener, the accept loop with one handler thread per
// connection (small stacks), and the handler: each chunk is logged, parsed,
// its reading handed to a ReadingSink (the ingest), and answered "OK\n". A handler owns
// its socket and closes it on every way out; handlers run at the same time
// and share only the client registry, the loggers and the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client_registry.h"
#include "listener.h"
#include "reading_sink.h"
#include "status.h"

// The stack of each device handler's thread. The deepest path of a chunk
// (logging, parsing, the insert through the store, the answer) was measured
// at about 12 KiB, 22 KiB under AddressSanitizer (tests/db/handler_stack_test).
// Only pages a handler touched are resident, and a quiet handler gives back
// all but its top two, so the margin costs address space only.
inline constexpr size_t kDeviceHandlerStackSize = 128 * 1024;

// The listening socket of the device port on `address` (":10002" = every
// local address; port 0 picks a free one). Errors read "listen tcp
// <address>: <reason>".
Result<Listener> ListenTCP(const std::string& address);
// Accepts devices on `listener`, each served by handleConnection with `sink`
// and `registry` on a thread of its own, until a graceful stop
// (service::Stopping).
void ServeTCP(const Listener& listener, ReadingSink& sink, ClientRegistry& registry);
// Serves one device connection on the calling thread until the peer closes
// or a read or an answer fails, then closes it. The peer is registered in
// `registry` for the connection's life.
void handleConnection(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                      ClientRegistry& registry);
// handleConnection as the device port runs it: the same lines, registry
// steps and answers, but a connection that has no data waiting after its
// registration, or goes quiet after chunks, moves to a fresh thread of its
// own and the calling thread returns; the connection is closed by whichever
// thread serves it last.
void ServeDeviceConnection(std::unique_ptr<AcceptedConnection> conn, ReadingSink& sink,
                           ClientRegistry& registry);

// The registry's hourly cleanup task, the start line naming `address`, then
// ServeTCP on `listener`, until a graceful stop.
void RunTCPServer(const Listener& listener, const std::string& address, ReadingSink& sink,
                  ClientRegistry& registry);

// ListenTCP, then RunTCPServer; returns an error when the listening socket
// cannot be opened, Ok after a graceful stop.
Status StartTCPServer(const std::string& address, ReadingSink& sink, ClientRegistry& registry);
