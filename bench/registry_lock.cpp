// The client registry's heap per entry and its eviction at the limit, then
// the registry under two pollers of /api/clients: 200,000 entries
// (as 200,000 device connect/close cycles leave behind), four device threads
// refreshing their entries as answered chunks do, and two threads building
// the snapshot and its JSON body in a loop. Prints the devices' p50/p99/max
// latency of a refresh without and with the pollers (goal: p99 with them at
// most twice the p99 without) and the pollers' time per snapshot.
//
//   build/bench/vantrel-bench-registry [ENTRIES]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client_registry.h"
#include "json.h"

using Clock = std::chrono::steady_clock;

namespace {

ClientRegistry registry;  // the one measured

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Figures DeviceLatencies(std::chrono::seconds length) {
  std::vector<std::vector<double>> perThread(4);
  std::vector<std::thread> devices;
  const auto end = Clock::now() + length;
  for (int t = 0; t < 4; ++t) {
    devices.emplace_back([t, end, &perThread] {
      const std::string addr = "10.9.0." + std::to_string(t) + ":5000";
      registry.Add(addr);
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        registry.Update(addr);
        perThread[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& d : devices) d.join();
  std::vector<double> all;
  for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.p50 = all[all.size() / 2];
  f.p99 = all[all.size() * 99 / 100];
  f.max = all.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 200000;
  registry.SetLimit(static_cast<size_t>(entries));
  // Heap in use per entry, with the longest address texts a device on the
  // dual-stack port has (an IPv4 peer is shorter: 127.0.0.1:40000).
  const size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < entries; ++i) {
    const std::string addr = "[2001:db8:" + std::to_string(1000 + i / 65536) + ":" +
                             std::to_string(1000 + i / 256 % 256) + "::" +
                             std::to_string(1000 + i % 256) + "]:" +
                             std::to_string(10000 + i % 50000);
    registry.Add(addr);
    registry.Remove(addr);
  }
  const size_t heapAfter = mallinfo2().uordblks;
  std::printf("registry: %zu entries, %.0f bytes of heap each (goal <= 200)\n", registry.Count(),
              static_cast<double>(heapAfter - heapBefore) / entries);
  // At the limit each new address evicts the entry closed longest ago.
  const uint64_t evicted0 = registry.Evictions();
  const auto e0 = Clock::now();
  for (int i = 0; i < entries / 2; ++i) {
    const std::string addr = "10.1." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256) + ":" + std::to_string(20000 + i % 40000);
    registry.Add(addr);
    registry.Remove(addr);
  }
  const double eMicros = std::chrono::duration<double, std::micro>(Clock::now() - e0).count();
  std::printf("at the limit: %d more addresses, %llu evictions, %.2f us per connect/close, "
              "%zu entries, heap %.0f bytes each\n",
              entries / 2, static_cast<unsigned long long>(registry.Evictions() - evicted0),
              eMicros / (entries / 2), registry.Count(),
              static_cast<double>(mallinfo2().uordblks - heapBefore) / registry.Count());
  const Figures quiet = DeviceLatencies(std::chrono::seconds(3));

  std::atomic<bool> stop{false};
  std::atomic<long> snapshots{0};
  std::atomic<long> snapshotMicros{0};
  size_t bodyBytes = 0;
  std::vector<std::thread> pollers;
  for (int p = 0; p < 2; ++p) {
    pollers.emplace_back([&, p] {
      while (!stop.load()) {
        const auto t0 = Clock::now();
        auto body = EncodeClientsJSON(registry.Snapshot());
        snapshotMicros += long(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++snapshots;
        if (p == 0 && body.ok()) bodyBytes = body.value().size();
      }
    });
  }
  const Figures polled = DeviceLatencies(std::chrono::seconds(5));
  stop = true;
  for (auto& p : pollers) p.join();

  std::printf("device refresh without pollers: p50 %.1f us, p99 %.1f us, max %.1f us\n", quiet.p50,
              quiet.p99, quiet.max);
  std::printf("device refresh with 2 pollers:  p50 %.1f us, p99 %.1f us, max %.1f us\n", polled.p50,
              polled.p99, polled.max);
  std::printf("p99 ratio with/without: %.2f (goal <= 2)\n", polled.p99 / quiet.p99);
  if (snapshots > 0) {
    std::printf("pollers: %ld snapshots, %.1f ms each, body %zu bytes\n", snapshots.load(),
                snapshotMicros.load() / 1000.0 / snapshots.load(), bodyBytes);
  }
  return 0;
}
