// Admission of heavy reads (long series, many rows, a large registry, alarm
// history): at most `limit` run at once, so that they cannot take every
// place the reads have in the store's pool; the others wait a while in order
// of arrival and are then refused. Light reads never pass through here. A
// gate is safe for any number of threads; the process gate is configured once
// on the main thread before serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "mutex.h"
#include "status.h"

struct HeavyReadSettings {
  int limit = 2;                                        // VANTREL_HEAVY_READS
  std::chrono::milliseconds wait = std::chrono::seconds(2);  // VANTREL_HEAVY_READ_WAIT
};

// VANTREL_HEAVY_READS (a whole number of at least 1; default half of
// `readConnections`, at least 1) and VANTREL_HEAVY_READ_WAIT (seconds, a
// decimal number from 0 to 3600 with at most three decimals; default 2). An
// unset or empty variable takes its default; any other text is refused with
// an error naming the variable and the text.
Result<HeavyReadSettings> LoadHeavyReadSettings(
    const std::function<const char*(const char*)>& getenv, int readConnections);

class HeavyReadGate {
 public:
  explicit HeavyReadGate(HeavyReadSettings settings);
  HeavyReadGate(const HeavyReadGate&) = delete;
  HeavyReadGate& operator=(const HeavyReadGate&) = delete;

  // One admitted read's place, given back when the last copy is destroyed.
  // Must not outlive its gate.
  using Ticket = std::shared_ptr<void>;
  // A place at once, or after waiting up to the gate's wait for one; null
  // (refused) when none came free in that time.
  Ticket Enter() EXCLUDES(mu_);

  struct Figures {
    uint64_t admitted = 0;
    uint64_t refused = 0;
    int64_t waiting = 0;
    int64_t running = 0;
  };
  Figures GetFigures() const EXCLUDES(mu_);
  const HeavyReadSettings& settings() const { return settings_; }

 private:
  void Leave() EXCLUDES(mu_);

  const HeavyReadSettings settings_;  // constant after construction

  mutable Mutex mu_;
  CondVar freed_;
  // Arrival numbers: a freed place goes to the oldest waiter.
  uint64_t nextArrival_ GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> queue_ GUARDED_BY(mu_);
  int64_t running_ GUARDED_BY(mu_) = 0;
  uint64_t admitted_ GUARDED_BY(mu_) = 0;
  uint64_t refused_ GUARDED_BY(mu_) = 0;
};

// The process's gate: the defaults until ConfigureHeavyReads sets it (main
// thread, before serving).
HeavyReadGate& HeavyReads();
void ConfigureHeavyReads(const HeavyReadSettings& settings);
