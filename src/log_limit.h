// Log lines that clients cause and that no rule asks for one by one (refused
// tokens, connections shut to make room, time-outs): at most one line of a
// kind a second. The lines held back are summed up in one line, "N 条类似记录已省略"
// with up to five of the clients' addresses, once their second is over.
// Safe from any thread; the summaries of lines held back are written by one
// thread of this module's own, started when the first line is held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mutex.h"

class ClientLineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // `kind` names the lines in their summary. A limit used by the server
  // lives as long as the process (a function-local static).
  explicit ClientLineLimit(std::string kind);
  ~ClientLineLimit();
  ClientLineLimit(const ClientLineLimit&) = delete;
  ClientLineLimit& operator=(const ClientLineLimit&) = delete;

  // Whether the caller writes its line about the client at `address` (a
  // peer address text; the port is dropped) now: the first of each second
  // is written, after the summary of the second before if it held any back;
  // the others are counted towards the summary.
  bool Admit(std::string_view address);
  bool Admit(std::string_view address, Clock::time_point now);

  // Writes the summary of the lines held back once their second is over
  // (the module's thread calls it; tests pass their own time).
  void Flush(Clock::time_point now);

 private:
  // "N 条类似记录已省略 (kind; 客户端: a, b)", or empty when nothing was held
  // back; clears the count.
  std::string TakeSummary() REQUIRES(mu_);

  const std::string kind_;

  Mutex mu_;
  Clock::time_point secondBegan_ GUARDED_BY(mu_){};
  bool begun_ GUARDED_BY(mu_) = false;
  int64_t heldBack_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> clients_ GUARDED_BY(mu_);  // at most five, each once
};

// The host part of a peer address text: "192.0.2.7" of "192.0.2.7:501",
// "2001:db8::1" of "[2001:db8::1]:501"; a text without a port stays as it is.
std::string_view PeerHost(std::string_view peer);
