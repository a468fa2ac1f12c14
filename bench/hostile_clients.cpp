// Hostile HTTP clients against a running server (bench/hostile starts it over
// a table of a million readings). For PID, the server's process id:
//
//   vantrel-bench-hostile stream PID [CLIENTS] [TARGET]   (default 30)
//     CLIENTS connections each ask TARGET (/api/data?limit=9223372036854775807)
//     and never read. Prints the server's resident memory before, while they are
//     held and after, and that meanwhile a device's reading is answered and
//     stored and /api/data?limit=5 answers (goal: under 64 MiB added).
//   vantrel-bench-hostile idle PID [CLIENTS]     (default 20000)
//     CLIENTS connections to the HTTP port that send nothing. Prints how many
//     the server keeps, its descriptors and memory, and that a device and an
//     HTTP client are still served meanwhile.
//   vantrel-bench-hostile registry PID [CYCLES] [SECONDS]   (200000, 20)
//     CYCLES device connect/close cycles, each from its own source address
//     (127.10.0.x, ports 40000-59999 bound explicitly), so the registry holds
//     as many entries; then 4 devices on persistent connections send one
//     reading at a time and wait for "OK\n", in four phases of SECONDS each:
//     without pollers, with two threads asking /api/clients in a loop (each
//     answer read whole), without, with. Prints the devices' p50/p99/max per
//     phase, the /api/clients body size and time per call, and the ratio of
//     the device p99 with pollers to without (goal: at most 2).
//   vantrel-bench-hostile memory PID LABEL [DEVICES [BASE_KIB]]
//     One line of the server's resident memory, split by where it lies:
//     thread stacks (anonymous mappings right above a guard page: count and
//     resident KiB each), the heap (the main heap and the arenas' mappings),
//     and the rest (code, libraries, other mappings). With DEVICES and the
//     resident KiB of a reference moment, also the KiB per device above it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.h"

using Clock = std::chrono::steady_clock;

namespace {

int Connect(int port, int rcvbuf = 0) {
  return bench::ConnectLoopback(port, {.receiveBuffer = rcvbuf});
}

using bench::SendAll;

// Reads until the peer closes or `timeout` passes.
std::string ReadAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int Descriptors(int pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// One HTTP/1.1 request on a new connection; the status and the time taken.
std::pair<int, double> Get(const std::string& target) {
  const auto t0 = Clock::now();
  int fd = Connect(10001);
  if (fd < 0) return {0, 0};
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  const std::string reply = ReadAll(fd, std::chrono::seconds(10));
  close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return {reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0, ms};
}

// A device sends one reading and waits for its answer; the time taken, or
// a negative number when no "OK\n" came.
double DeviceReading(int sensor) {
  const auto t0 = Clock::now();
  int fd = Connect(10002);
  if (fd < 0) return -1;
  SendAll(fd, std::to_string(sensor) + ":1.0,2.0,3.0\n");
  char ok[3] = {};
  pollfd p{fd, POLLIN, 0};
  bool answered = poll(&p, 1, 10000) > 0 && recv(fd, ok, 3, MSG_WAITALL) == 3 &&
                  std::memcmp(ok, "OK\n", 3) == 0;
  close(fd);
  return answered ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

void RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

int Stream(int pid, int clients, const std::string& target) {
  const long before = ResidentKb(pid);
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(10001, 4096);
    if (fd < 0 || !SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n")) {
      std::fprintf(stderr, "client %d could not send\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long peak = ResidentKb(pid);
  const double device = DeviceReading(990001);
  const auto [status, ms] = Get("/api/data?limit=5");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak = std::max(peak, ResidentKb(pid));
  }
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long after = ResidentKb(pid);
  std::printf("%d never-read %s requests: resident %.1f MiB before, %.1f MiB at most while "
              "held (+%.1f MiB, goal < 64), %.1f MiB after they closed\n",
              clients, target.c_str(), before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, after / 1024.0);
  std::printf("  meanwhile: device reading %s (%.1f ms), /api/data?limit=5 status %d (%.1f ms)\n",
              device >= 0 ? "answered" : "NOT answered", device, status, ms);
  return device >= 0 && status == 200 ? 0 : 1;
}

int Idle(int pid, int clients) {
  RaiseDescriptorLimit(clients + 1000);
  const long before = ResidentKb(pid);
  const int fdsBefore = Descriptors(pid);
  std::vector<int> fds;
  int failed = 0;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(10001);
    if (fd < 0) {
      ++failed;
      continue;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Connections the server has closed (answered 503 or shut) read as EOF.
  int closedByServer = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) ++closedByServer;
  }
  const long held = ResidentKb(pid);
  const int fdsHeld = Descriptors(pid);
  const double device = DeviceReading(990002);
  const auto [status, ms] = Get("/api/sensors");
  std::printf("%d idle HTTP connections: %d connected, %d answered or closed by the server, "
              "%d refused by the system\n",
              clients, static_cast<int>(fds.size()), closedByServer, failed);
  std::printf("  server: %d descriptors before, %d while held; resident %.1f MiB before, %.1f MiB "
              "while held\n",
              fdsBefore, fdsHeld, before / 1024.0, held / 1024.0);
  // Freed once the idle ones are gone.
  for (int fd : fds) close(fd);
  const auto [statusAfter, msAfter] = Get("/api/sensors");
  std::printf("  meanwhile: device reading %s (%.1f ms), /api/sensors status %d (%.1f ms); after: "
              "status %d\n",
              device >= 0 ? "answered" : "NOT answered", device, status, ms, statusAfter);
  return device >= 0 ? 0 : 1;
}

// One connect/close cycle on the device port from 127.10.0.(1 + i / 20000),
// port 40000 + i % 20000; waits until the server has closed its side too, so
// the entry is made and marked before the next cycle of this thread.
bool DeviceCycle(int i) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(40000 + i % 20000));
  local.sin_addr.s_addr = htonl((127u << 24) | (10u << 16) | static_cast<uint32_t>(1 + i / 20000));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(10002);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
            shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char c;
    ok = poll(&p, 1, 10000) > 0 && recv(fd, &c, 1, 0) == 0;
  }
  close(fd);
  return ok;
}

// The CPU time a process has used, in seconds.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == text.npos) return 0;
  // After the name: state, then fields 4..; utime and stime are fields 14 and 15.
  const char* p = text.c_str() + paren + 2;
  long long field[13] = {};
  if (std::sscanf(p, "%*c %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &field[0],
                  &field[1], &field[2], &field[3], &field[4], &field[5], &field[6], &field[7],
                  &field[8], &field[9], &field[10], &field[11]) != 12)
    return 0;
  return static_cast<double>(field[10] + field[11]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The machine's CPU time so far in ticks of /proc/stat's cpu line: busy
// (neither idle nor waiting for I/O), stolen by the hypervisor (part of
// busy), and all.
struct MachineTicks {
  long long busy = 0, steal = 0, total = 0;
};

MachineTicks ReadMachineTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long v[8] = {};  // user nice system idle iowait irq softirq steal
  stat >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
  MachineTicks t;
  for (long long x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  t.steal = v[7];
  return t;
}

struct Percentiles {
  size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles Summarize(std::vector<double> v) {
  Percentiles r;
  r.count = v.size();
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  r.p50 = at(0.50);
  r.p99 = at(0.99);
  r.max = v.back();
  return r;
}

// The body of an answer read whole on a connection of its own (the status
// line and header left out), and the time taken; an empty body on failure.
std::pair<std::string, double> GetBody(const std::string& target) {
  const auto t0 = Clock::now();
  std::string body;
  int fd = Connect(10001);
  if (fd >= 0) {
    SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
    std::string reply = ReadAll(fd, std::chrono::seconds(30));
    close(fd);
    if (size_t end = reply.find("\r\n\r\n"); reply.rfind("HTTP/1.1 200", 0) == 0 && end != reply.npos)
      body = reply.substr(end + 4);
  }
  return {std::move(body), std::chrono::duration<double, std::milli>(Clock::now() - t0).count()};
}

size_t CountOccurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != text.npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

int Registry(int pid, int cycles, int seconds) {
  RaiseDescriptorLimit(4096);
  const long residentBefore = ResidentKb(pid);
  // Fill the registry.
  constexpr int kCyclers = 8;
  std::atomic<int> next{0}, done{0}, failed{0};
  const auto fill0 = Clock::now();
  const auto fillDeadline = fill0 + std::chrono::seconds(150);
  {
    std::vector<std::thread> cyclers;
    for (int t = 0; t < kCyclers; ++t)
      cyclers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < cycles && Clock::now() < fillDeadline;)
          (DeviceCycle(i) ? done : failed).fetch_add(1);
      });
    for (auto& t : cyclers) t.join();
  }
  const double fillS = std::chrono::duration<double>(Clock::now() - fill0).count();
  std::printf("%d device connect/close cycles: %d done, %d failed, in %.1f s (%.0f per second)\n",
              cycles, done.load(), failed.load(), fillS, done.load() / fillS);
  const auto [list, listMs] = GetBody("/api/clients");
  const size_t entries = CountOccurrences(list, "\"address\"");
  std::printf("  /api/clients: %zu entries, %.1f MB, %.0f ms (one call alone); server resident "
              "%.1f MiB before the cycles, %.1f MiB after\n",
              entries, list.size() / 1e6, listMs, residentBefore / 1024.0, ResidentKb(pid) / 1024.0);

  // Devices on persistent connections; samples go to the phase running when
  // their reading was sent (phase -1: between phases, dropped).
  constexpr int kDevices = 4;
  constexpr int kPhases = 4;
  std::atomic<int> phase{-1};
  std::atomic<bool> stop{false}, polling{false};
  std::atomic<int> inFlight{0}, unanswered{0};
  std::atomic<long> answered{0};
  std::vector<std::vector<double>> samples(kDevices * kPhases);
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d)
    devices.emplace_back([&, d] {
      int fd = Connect(10002);
      if (fd < 0) {
        unanswered.fetch_add(1);
        return;
      }
      const std::string line = std::to_string(990100 + d) + ":1.0,2.0,3.0\n";
      while (!stop.load()) {
        const int ph = phase.load();
        const auto t0 = Clock::now();
        char ok[3] = {};
        pollfd p{fd, POLLIN, 0};
        if (!SendAll(fd, line) || poll(&p, 1, 10000) <= 0 || recv(fd, ok, 3, MSG_WAITALL) != 3 ||
            std::memcmp(ok, "OK\n", 3) != 0) {
          unanswered.fetch_add(1);
          break;
        }
        answered.fetch_add(1);
        if (ph >= 0)
          samples[d * kPhases + ph].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      close(fd);
    });
  std::mutex callsMutex;
  std::vector<double> callMs[kPhases];
  size_t bodyMin = SIZE_MAX, bodyMax = 0;
  int failedCalls = 0;
  std::vector<std::thread> pollers;
  for (int t = 0; t < 2; ++t)
    pollers.emplace_back([&] {
      while (!stop.load()) {
        if (!polling.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        inFlight.fetch_add(1);
        if (!polling.load()) {  // switched off meanwhile: this call would fall into the next phase
          inFlight.fetch_sub(1);
          continue;
        }
        const int ph = phase.load();
        const auto [body, ms] = GetBody("/api/clients");
        inFlight.fetch_sub(1);
        std::lock_guard<std::mutex> lock(callsMutex);
        if (body.empty()) ++failedCalls;
        bodyMin = std::min(bodyMin, body.size());
        bodyMax = std::max(bodyMax, body.size());
        if (ph >= 0) callMs[ph].push_back(ms);
      }
    });

  double serverCores[kPhases] = {}, machineBusy[kPhases] = {}, machineSteal[kPhases] = {};
  auto sleepS = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  sleepS(1);  // the devices' first readings
  for (int ph = 0; ph < kPhases; ++ph) {
    const bool with = ph % 2 == 1;
    polling.store(with);
    if (with) {
      sleepS(0.5);
    } else {
      while (inFlight.load() > 0) sleepS(0.01);  // the last call of the pollers ends first
    }
    const double cpu0 = CpuSeconds(pid);
    const MachineTicks ticks0 = ReadMachineTicks();
    phase.store(ph);
    sleepS(seconds);
    phase.store(-1);
    serverCores[ph] = (CpuSeconds(pid) - cpu0) / seconds;
    const MachineTicks ticks1 = ReadMachineTicks();
    const double ticks = static_cast<double>(std::max(1LL, ticks1.total - ticks0.total));
    machineBusy[ph] = 100.0 * static_cast<double>(ticks1.busy - ticks0.busy) / ticks;
    machineSteal[ph] = 100.0 * static_cast<double>(ticks1.steal - ticks0.steal) / ticks;
  }
  stop.store(true);
  polling.store(false);
  for (auto& t : devices) t.join();
  for (auto& t : pollers) t.join();

  std::vector<double> pooled[2];
  double phaseP99[kPhases];
  for (int ph = 0; ph < kPhases; ++ph) {
    std::vector<double> all;
    for (int d = 0; d < kDevices; ++d)
      all.insert(all.end(), samples[d * kPhases + ph].begin(), samples[d * kPhases + ph].end());
    pooled[ph % 2].insert(pooled[ph % 2].end(), all.begin(), all.end());
    const Percentiles r = Summarize(all);
    phaseP99[ph] = r.p99;
    std::printf("  phase %d, %s pollers, %d s: %zu device round trips, p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms",
                ph + 1, ph % 2 ? "with   " : "without", seconds, r.count, r.p50, r.p99, r.max);
    if (ph % 2) {
      const Percentiles c = Summarize(callMs[ph]);
      std::printf("; /api/clients %zu calls, p50 %.0f ms, max %.0f ms", c.count, c.p50, c.max);
    }
    std::printf("\n    server used %.2f cores; the machine's %ld CPUs were %.0f%% busy, %.0f%% of "
                "their time stolen\n",
                serverCores[ph], sysconf(_SC_NPROCESSORS_ONLN), machineBusy[ph], machineSteal[ph]);
  }
  const Percentiles without = Summarize(pooled[0]), with = Summarize(pooled[1]);
  std::printf("  /api/clients body %.1f-%.1f MB, %d failed calls\n",
              bodyMax ? bodyMin / 1e6 : 0.0, bodyMax / 1e6, failedCalls);
  const double ratio = without.p99 > 0 ? with.p99 / without.p99 : 0;
  // A p50 that moves as much as the p99 points at the machine, not at the pollers.
  std::printf("  device p50 without pollers %.2f ms, with %.2f ms\n", without.p50, with.p50);
  std::printf("  device p99 without pollers %.2f ms, with two pollers %.2f ms: ratio %.2f (goal <= 2: "
              "%s); per pair %.2f and %.2f\n",
              without.p99, with.p99, ratio, ratio <= 2 ? "met" : "NOT met",
              phaseP99[0] > 0 ? phaseP99[1] / phaseP99[0] : 0.0,
              phaseP99[2] > 0 ? phaseP99[3] / phaseP99[2] : 0.0);
  std::printf("  device readings answered: %ld, unanswered: %d\n", answered.load(), unanswered.load());
  // The server keeps at most its VANTREL_REGISTRY_MAX_ENTRIES (default
  // 100,000) entries, evicting the longest closed.
  constexpr size_t kRegistryLimit = 100000;
  return unanswered.load() == 0 &&
                 entries >= std::min(kRegistryLimit, static_cast<size_t>(done.load()))
             ? 0
             : 1;
}

// Resident KiB of the server by kind of mapping, from /proc/PID/smaps.
struct ResidentSplit {
  long stacks = 0, stackCount = 0, heap = 0, other = 0, total = 0;
};

ResidentSplit SplitResident(int pid) {
  struct Mapping {
    unsigned long lo = 0, hi = 0;
    std::string perms, name;
    long rss = 0;
  };
  std::vector<Mapping> maps;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  for (std::string line; std::getline(smaps, line);) {
    Mapping m;
    char perms[8] = {};
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &m.lo, &m.hi, perms, &nameAt) >= 3 &&
        line.find('-') < line.find(' ')) {
      m.perms = perms;
      if (nameAt > 0 && static_cast<size_t>(nameAt) <= line.size()) m.name = line.substr(nameAt);
      maps.push_back(std::move(m));
    } else if (line.rfind("Rss:", 0) == 0 && !maps.empty()) {
      maps.back().rss = std::atol(line.c_str() + 4);
    }
  }
  ResidentSplit r;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    r.total += m.rss;
    const bool anonymous = m.name.empty();
    // A thread's stack: read-write, with its guard page right below it.
    if (anonymous && m.perms == "rw-p" && i > 0 && maps[i - 1].hi == m.lo &&
        maps[i - 1].perms == "---p" && maps[i - 1].hi - maps[i - 1].lo <= 64 * 1024) {
      r.stacks += m.rss;
      ++r.stackCount;
    } else if (m.name == "[heap]" ||
               (anonymous && m.perms == "rw-p" && i + 1 < maps.size() && maps[i + 1].lo == m.hi &&
                maps[i + 1].perms == "---p" && maps[i + 1].name.empty())) {
      r.heap += m.rss;  // an arena's heap is followed by its reserved rest
    } else {
      r.other += m.rss;
    }
  }
  return r;
}

int Memory(int pid, const std::string& label, int devices, long baseKb) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long threads = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  const ResidentSplit r = SplitResident(pid);
  std::printf("  %-30s resident %7.1f MiB: stacks %6.1f MiB (%ld, %.1f KiB each), heap %6.1f MiB, "
              "rest %5.1f MiB; %ld threads",
              label.c_str(), r.total / 1024.0, r.stacks / 1024.0, r.stackCount,
              r.stackCount ? static_cast<double>(r.stacks) / static_cast<double>(r.stackCount) : 0.0,
              r.heap / 1024.0, r.other / 1024.0, threads);
  if (devices > 0 && baseKb > 0)
    std::printf("; %.2f KiB per device above %.1f MiB",
                static_cast<double>(r.total - baseKb) / devices, baseKb / 1024.0);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s stream PID [CLIENTS] [TARGET] | idle PID [CLIENTS] | "
                 "registry PID [CYCLES] [SECONDS] | memory PID LABEL [DEVICES [BASE_KIB]]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int pid = std::atoi(argv[2]);
  if (mode == "stream")
    return Stream(pid, argc > 3 ? std::atoi(argv[3]) : 30,
                  argc > 4 ? argv[4] : "/api/data?limit=9223372036854775807");
  if (mode == "idle") {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const int room = static_cast<int>(std::min<rlim_t>(lim.rlim_max, 1 << 20)) - 100;
    return Idle(pid, argc > 3 ? std::min(std::atoi(argv[3]), room) : std::min(20000, room));
  }
  if (mode == "registry")
    return Registry(pid, argc > 3 ? std::atoi(argv[3]) : 200000, argc > 4 ? std::atoi(argv[4]) : 20);
  if (mode == "memory" && argc > 3)
    return Memory(pid, argv[3], argc > 4 ? std::atoi(argv[4]) : 0, argc > 5 ? std::atol(argv[5]) : 0);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
