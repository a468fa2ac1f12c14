// Hostile HTTP clients against a running server (bench/hostile starts it over
// a table of a million readings). For PID, the server's process id:
//
//   vantrel-bench-hostile stream PID [CLIENTS]   (default 30)
//     CLIENTS connections each ask /api/data?limit=9223372036854775807 and
//     never read. Prints the server's resident memory before, while they are
//     held and after, and that meanwhile a device's reading is answered and
//     stored and /api/data?limit=5 answers (goal: under 64 MiB added).
//   vantrel-bench-hostile idle PID [CLIENTS]     (default 20000)
//     CLIENTS connections to the HTTP port that send nothing. Prints how many
//     the server keeps, its descriptors and memory, and that a device and an
//     HTTP client are still served meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

int Connect(int port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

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

int Stream(int pid, int clients) {
  const long before = ResidentKb(pid);
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = Connect(10001, 4096);
    if (fd < 0 || !SendAll(fd, "GET /api/data?limit=9223372036854775807 HTTP/1.1\r\nHost: b\r\n\r\n")) {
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
  std::printf("%d never-read limit=max requests: resident %.1f MiB before, %.1f MiB at most while "
              "held (+%.1f MiB, goal < 64), %.1f MiB after they closed\n",
              clients, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, after / 1024.0);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s stream|idle PID [CLIENTS]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int pid = std::atoi(argv[2]);
  if (mode == "stream") return Stream(pid, argc > 3 ? std::atoi(argv[3]) : 30);
  if (mode == "idle") {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const int room = static_cast<int>(std::min<rlim_t>(lim.rlim_max, 1 << 20)) - 100;
    return Idle(pid, argc > 3 ? std::min(std::atoi(argv[3]), room) : std::min(20000, room));
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
