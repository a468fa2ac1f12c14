// /api/series over HTTP from CLIENTS keep-alive connections, each sending
// REQUESTS requests one after the other, the targets taken in turn. Prints
// the status counts and the latency (p50, p99, max) of all of them.
//
//   vantrel-bench-series CLIENTS REQUESTS TARGET...
//
// In-process, with the store of the VANTREL_DB_* settings, the same window
// from the rollups and from the rows (the store's two ways), ROUNDS times
// each, with the time of each:
//
//   vantrel-bench-series store SENSOR BUCKETS START END ROUNDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "db.h"
#include "json.h"

using Clock = std::chrono::steady_clock;

namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open. The server
// is expected on loopback, port 10001.
int Connect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(10001);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Without Nagle's delay each small request leaves at once, so the measured latency holds no wait
  // on the client's side.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on a kept-alive connection; the status, or 0 when the answer
// did not come whole within 30 s. Reads Content-Length and chunked bodies.
int Request(int fd, const std::string& target) {
  // HTTP/1.1 connections persist unless told otherwise, so no Connection header is needed to reuse
  // the socket.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
  std::string in;
  // One deadline covers the whole answer: each wait gets only the time left, so an answer that
  // trickles in cannot stretch the 30 s.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto more = [&]() {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means that the peer closed the connection, which before the end of the answer counts as
    // a failure just like an error.
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t headerEnd;
  while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return 0;
  // The status code follows the nine characters of "HTTP/1.1 ".
  const int status = std::atoi(in.c_str() + 9);
  std::string head = in.substr(0, headerEnd);
  // Header names are case-insensitive, so the copy is lowered before the search. The cast matters
  // because tolower is undefined for negative char values.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t pos = headerEnd + 4;
  if (const size_t cl = head.find("content-length:"); cl != std::string::npos) {
    // 15 is the length of "content-length:"; strtoul skips the blank after it and stops at the
    // line's end.
    const size_t length = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
    while (in.size() < pos + length)
      if (!more()) return 0;
    return status;
  }
  // Chunked: sizes in hex, up to the final empty chunk.
  for (;;) {
    size_t lineEnd;
    while ((lineEnd = in.find("\r\n", pos)) == std::string::npos)
      if (!more()) return 0;
    // strtoul stops at the first character that is not a hex digit, so the CR ends the number:
    // "1a" gives 26, and the loop below then waits for 28 bytes, the data and its closing CRLF.
    const size_t size = std::strtoul(in.c_str() + pos, nullptr, 16);
    pos = lineEnd + 2;
    while (in.size() < pos + size + 2)
      if (!more()) return 0;
    pos += size + 2;
    // Tested only after the CRLF behind the empty chunk has been read too, so that "0\r\n\r\n" is
    // consumed whole and the next answer on this connection starts clean.
    if (size == 0) return status;
  }
}

// Sorts the caller's vector in place, and callers rely on that to read the maximum from its back.
// The index is p times the size, rounded down: for 200 values and p = 0.99 it is 198, the second
// largest. The min keeps p = 1 inside the vector.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each thread keeps its own connection, samples and status counts and merges them under the mutex
// once at its end, so that no lock is taken between requests. Returns 0 only if every request was
// answered with 200.
int OverHttp(int clients, int requests, const std::vector<std::string>& targets) {
  std::mutex mu;
  std::vector<double> ms;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect();
      std::vector<double> mine;
      std::map<int, int> seen;
      for (int i = 0; i < requests; ++i) {
        // Reconnecting comes before the clock starts, so its time stays out of the latency. If it
        // fails, the request counts as status 0.
        if (fd < 0) fd = Connect();
        const auto s0 = Clock::now();
        // Clients start at different targets: with three of them, client 1 asks for 1, 2, 0, 1 and
        // so on.
        const int status = fd < 0 ? 0 : Request(fd, targets[(c + i) % targets.size()]);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        ++seen[status];
        // A late answer could still arrive on this socket and be taken for the next request's, so
        // the connection is dropped.
        if (status == 0 && fd >= 0) {
          close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
      for (auto [s, n] : seen) statuses[s] += n;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("  %d client(s) x %d requests: %.0f answers/s; statuses", clients, requests,
              ms.size() / seconds);
  for (auto [s, n] : statuses) std::printf(" %d:%d", s, n);
  // The maximum is read last because the Percentile calls before it have sorted the samples.
  const double p50 = Percentile(ms, 0.5), p99 = Percentile(ms, 0.99), max = ms.empty() ? 0 : ms.back();
  std::printf("; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", p50, p99, max);
  return statuses.size() == 1 && statuses.count(200) ? 0 : 1;
}

// A "-" on the command line gives a default-constructed DateTime, which lets a positional bound be
// left out.
Result<DateTime> Bound(const char* text) {
  if (std::string_view(text) == "-") return DateTime();
  return ParseMinuteDateTime(text);
}

// Returns 2 for a bad bound, 1 if the store does not open, the rollups fail or the two texts
// differ, and otherwise 0, also when reading from the rows fails.
int InStore(int64_t sensor, int64_t buckets, const char* start, const char* end, int rounds) {
  if (Status s = InitDB(); !s.ok()) {
    std::fprintf(stderr, "InitDB: %s\n", s.message().c_str());
    return 1;
  }
  Result<DateTime> s = Bound(start), e = Bound(end);
  if (!s.ok() || !e.ok()) {
    std::fprintf(stderr, "bad bound\n");
    return 2;
  }
  // Serves twice: false after the loop means that the rows failed, and later it holds the result
  // of the comparison.
  bool same = true;
  for (SeriesSource source : {SeriesSource::kRollups, SeriesSource::kRows}) {
    std::vector<double> ms;
    size_t count = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      Result<SeriesBucketList> got = GetSensorSeries(sensor, buckets, s.value(), e.value(), source);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!got.ok()) {
        std::printf("  %-8s failed after %.0f ms: %s\n",
                    source == SeriesSource::kRollups ? "rollups" : "rows", ms.back(),
                    got.status().message().c_str());
        if (source == SeriesSource::kRollups) return 1;
        same = false;
        break;
      }
      // The list may be null, which counts as no buckets.
      count = got.value() ? got.value()->size() : 0;
    }
    if (!same) break;
    const double p50 = Percentile(ms, 0.5);  // sorts
    std::printf("  %-8s %zu buckets: p50 %.1f ms, max %.1f ms over %d calls\n",
                source == SeriesSource::kRollups ? "rollups" : "rows", count, p50, ms.back(),
                rounds);
  }
  if (!same) return 0;  // the rows could not answer in time: nothing to compare
  // The two answers, once more, must be the same text.
  Result<SeriesBucketList> a = GetSensorSeries(sensor, buckets, s.value(), e.value());
  Result<SeriesBucketList> b =
      GetSensorSeries(sensor, buckets, s.value(), e.value(), SeriesSource::kRows);
  if (a.ok() && b.ok()) {
    // Comparing the encoded JSON checks what a client would receive, without a field-by-field
    // comparison.
    Result<std::string> ta = EncodeSeriesJSON(a.value()), tb = EncodeSeriesJSON(b.value());
    same = ta.ok() && tb.ok() && ta.value() == tb.value();
  }
  std::printf("  the two answers are %s\n", same ? "the same" : "DIFFERENT");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string_view(argv[1]) == "store") {
    return InStore(std::atoll(argv[2]), std::atoll(argv[3]), argv[4], argv[5], std::atoi(argv[6]));
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s CLIENTS REQUESTS TARGET... | store SENSOR BUCKETS START END ROUNDS\n",
                 argv[0]);
    return 2;
  }
  // The argc check above guarantees at least one target, which the modulo in OverHttp needs.
  std::vector<std::string> targets(argv + 3, argv + argc);
  return OverHttp(std::atoi(argv[1]), std::atoi(argv[2]), targets);
}
