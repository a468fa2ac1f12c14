// The cost of alarm evaluation on the reading path: AlarmEvaluator::Observe
// for 100 sensors that all have a baseline, levels and a rate level, one
// thread alone and 10 threads sharing one lock as the connection handlers do.
// No database: the service's lock and evaluator are reproduced here.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "alarms.h"

namespace {

constexpr int kSensors = 100;
constexpr int64_t kPerThread = 2'000'000;

std::vector<SensorSettings> Settings() {
  std::vector<SensorSettings> all;
  for (int i = 1; i <= kSensors; ++i) {
    SensorSettings s;
    s.sensorID = i;
    s.baseline = Baseline{0, 0, 0};
    s.amber = 5;
    s.red = 10;
    s.ratePerDay = 1000;
    all.push_back(s);
  }
  return all;
}

// Readings as the simulator sends them: a sweep from -1 to 1, ten per second per sensor.
double Run(int threads) {
  AlarmEvaluator evaluator;
  evaluator.SetAllSettings(Settings());
  std::mutex mu;
  int64_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int64_t i = 0; i < kPerThread; ++i) {
        const int64_t seq = i * threads + t;
        const AlarmReading r{seq + 1, seq % kSensors + 1, seq % 2000 - 1000, 0, 0,
                             1'700'000'000'000 + seq * 100 / kSensors};
        std::lock_guard lock(mu);
        if (evaluator.Observe(r)) ++events;
      }
    });
  }
  for (std::thread& th : pool) th.join();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (events != 0) std::printf("unexpected: %lld state changes\n", static_cast<long long>(events));
  return ns / static_cast<double>(kPerThread * threads);
}

}  // namespace

int main() {
  std::printf("alarm evaluation, %d sensors with levels and a rate window:\n", kSensors);
  std::printf("  1 thread:   %.0f ns per reading\n", Run(1));
  std::printf("  10 threads: %.0f ns per reading (one lock, as in the server)\n", Run(10));
  return 0;
}
