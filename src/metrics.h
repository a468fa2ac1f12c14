// Figures for monitoring: lock-free counters, gauges and histograms that any
// thread bumps on its hot path (relaxed atomics, no lock), the process-wide
// set of the server's own figures, the Prometheus text exposition writer
// (format 0.0.4) and the process figures read from /proc. The route table of
// the HTTP figures is set once before serving and only read afterwards.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// A count that only goes up.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  void Add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations in fixed buckets (upper bounds in seconds, ascending). A reader
// may see an observation in the count before it shows in the sum; each
// figure on its own is exact.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

  void Observe(double seconds);

  struct Snapshot {
    std::array<uint64_t, kBounds.size()> cumulative{};  // observations <= each bound
    uint64_t count = 0;                                  // all observations (+Inf)
    double sum = 0;                                      // seconds
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // the last is +Inf
  std::atomic<uint64_t> sumNanos_{0};
};

// The HTTP figures by route. The routes are named once, before any request
// is counted; a request is filed under the route that handled it, or
// "other" when none did (a redirect, a refused request).
class HttpFigures {
 public:
  static constexpr size_t kMaxRoutes = 32;
  // Not thread-safe: call before serving. Routes beyond kMaxRoutes go to "other".
  void SetRoutes(const std::vector<std::string>& routes);
  void Record(std::string_view route, int status, double seconds);

  // Status codes from 100 to 599 are counted each on its own; any other
  // number counts only in the duration.
  static constexpr int kFirstCode = 100, kLastCode = 599;
  struct RouteSnapshot {
    std::string route;
    std::vector<std::pair<int, uint64_t>> byCode;  // codes answered at least once, ascending
    Histogram::Snapshot duration;
  };
  std::vector<RouteSnapshot> Read() const;

 private:
  struct PerRoute {
    std::array<Counter, kLastCode - kFirstCode + 1> byCode;
    Histogram duration;
  };
  size_t Index(std::string_view route) const;

  std::vector<std::string> names_ = {"other"};  // constant while serving
  std::array<PerRoute, kMaxRoutes + 1> routes_;
};

// The server's own figures, bumped where they happen.
struct ServerFigures {
  Counter chunksReceived;     // reads from device connections
  Counter readingsParsed;     // chunks that held a reading
  Counter parseFailures;      // chunks that held none, or an unreadable one
  Counter readingsStored;     // rows inserted, directly or from the spool
  Counter storeFailures;      // direct inserts that failed
  Counter insertStatements;   // statements of direct inserts (readings that come together share one)
  Counter readingsSpooled;    // readings written to the spool
  Counter readingsReplayed;   // spooled readings inserted later
  Gauge deviceConnections;    // device connections open now
  Counter deviceAccepted;     // device connections accepted
  Gauge httpConnections;      // HTTP connections open now
  Counter httpRefused;        // HTTP connections beyond the cap, answered 503
  Counter httpEvicted;        // waiting HTTP connections shut to make room at the cap
  Counter httpIdleClosed;     // HTTP connections closed after waiting idle too long
  Counter httpHeaderTimeouts; // requests whose header came too slowly (408)
  Counter httpStalled;        // bodies or answers that moved no byte for too long
  Counter httpBodyTimeouts;   // request bodies that came too slowly (408)
  Counter httpTlsHandshakeFailures;  // HTTPS connections whose handshake failed (plain HTTP too)
  Counter alarmEvents;        // alarm state changes
  Counter alarmWriteFailures; // alarm history rows that could not be written
  Counter webhookDelivered;   // webhook POSTs answered with a 2xx status
  Counter webhookRetries;     // failed webhook attempts tried again
  Counter webhookFailed;      // webhook deliveries given up after the last attempt
  Counter webhookDropped;     // webhook deliveries pushed out of a full queue or left at exit
  Gauge databaseUp;           // 1 when the last health check reached the database
  Counter logLinesDropped;    // standard-output copies of log lines dropped from a full queue
  Counter logWriteFailures;   // log lines a log file could not take
  HttpFigures http;
};
ServerFigures& Server();

// Figures that belong to other modules, gathered when the page is rendered.
struct PoolFigures {
  int64_t open = 0;
  int64_t inUse = 0;
  int64_t idle = 0;
  int64_t maxOpen = 0;
  uint64_t waits = 0;       // callers that had to wait for a connection
  double waitSeconds = 0;   // their waiting, summed
  int64_t insertReserve = 0;   // places only inserts of readings take
  uint64_t waitTimeouts = 0;   // callers that gave up waiting (inserts then spool)
};
struct HeavyReadFigures {
  uint64_t admitted = 0;  // heavy reads let in
  uint64_t refused = 0;   // heavy reads answered 503 after waiting
  int64_t waiting = 0;    // heavy reads waiting now
};
struct ProcessFigures {
  int64_t residentBytes = 0;
  int64_t virtualBytes = 0;
  int64_t openFds = 0;
  int64_t maxFds = 0;
  int64_t threads = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};
struct Gathered {
  std::optional<PoolFigures> pool;  // absent before the pool exists
  HeavyReadFigures heavyReads;
  int64_t registryEntries = 0;
  int64_t registryEvictions = 0;
  std::optional<int64_t> spoolLength;  // absent without a spool
  int64_t spoolBytes = 0;
  int64_t readingsLost = 0;  // neither stored nor spooled
  ProcessFigures process;
  std::string version;
};

// The process figures of this process from /proc/self and /proc/stat.
// Figures that cannot be read stay 0.
ProcessFigures ReadProcessFigures();

// The Prometheus text exposition format, version 0.0.4.
class TextWriter {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
  // "# HELP" and "# TYPE" lines; `type` is counter, gauge, histogram or untyped.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  // The _bucket lines (with le="...", +Inf last), _sum and _count.
  void HistogramSamples(std::string_view name, const Labels& labels,
                        const Histogram::Snapshot& h);
  const std::string& text() const { return out_; }

 private:
  void Head(std::string_view name, const Labels& labels, std::string_view extraName = {},
            std::string_view extraValue = {});
  std::string out_;
};
// A value as the format writes it: shortest round-trip text, "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

// The whole /metrics page: the server's figures, then `gathered`.
std::string Render(const ServerFigures& figures, const Gathered& gathered);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4";

}  // namespace metrics
