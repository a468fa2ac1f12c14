// A TCP proxy on loopback between a database client and a MariaDB server that
// injects one connection fault on request: it follows the client's command
// packets (sequence number 0) and acts on the next one with a chosen command
// byte. Thread-safe: arm it from the test thread while clients use it. Owns
// its listening socket, one pump thread per proxied connection, and their sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"

class FaultProxy {
 public:
  // Command bytes of the client/server protocol.
  static constexpr uint8_t kQuery = 0x03;
  static constexpr uint8_t kPing = 0x0e;
  static constexpr uint8_t kStmtPrepare = 0x16;
  static constexpr uint8_t kStmtExecute = 0x17;

  enum class Fault {
    // Close both sides instead of passing the command on: the server never
    // sees it and the client's read after its write finds the end of stream.
    kDropCommand,
    // Pass the command on, wait until the server starts answering, then
    // close both sides without passing the answer back: it did run.
    kLoseAnswer,
    // Pass the command on and the first `bytes` of its answer, then close.
    kCutAnswer,
  };

  FaultProxy(std::string upstreamHost, int upstreamPort);  // ADD_FAILURE if it cannot listen
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // The next `times` command packets with this command byte get `fault`.
  void Arm(uint8_t command, Fault fault, size_t bytes = 0, int times = 1);
  // How often an armed fault fired.
  int fired() const { return fired_.load(); }

 private:
  struct Armed {
    int times = 0;
    uint8_t command = 0;
    Fault fault = Fault::kDropCommand;
    size_t bytes = 0;
  };
  void AcceptLoop();
  void Pump(int client, int server);
  bool TakeFault(uint8_t command, Armed& out);

  std::string upstreamHost_;
  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> fired_{0};
  Mutex mu_;
  Armed armed_ GUARDED_BY(mu_);
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);
  std::thread acceptor_;
};
