/*
 * Collects request durations, HTTP status counts and process figures, and writes them with the
 * server's other counters as Prometheus text. Threads record through Observe and Record, which
 * update relaxed atomics; Record finds its slot in a route table that SetRoutes must have filled
 * beforehand, because lookups take no lock. Render copies the atomics into snapshots and hands
 * them to TextWriter, which appends to one string. It reads nothing from /proc itself: process
 * figures arrive in the Gathered that its caller fills. The atomics are read one after another, so
 * a page rendered under load is not the picture of a single instant.
 */
#include "metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace metrics {

// ---- Histogram ----

void Histogram::Observe(double seconds) {
  // The negated test is what catches NaN, since every comparison with NaN is false; `seconds < 0`
  // would let it through.
  if (!(seconds >= 0)) seconds = 0;  // NaN and a clock step backwards count as 0
  // Finds the first bound not below the value: 0.003 passes 0.0005, 0.001 and 0.0025 and stops at
  // index 3 (0.005), while exactly 0.0025 stops at index 2. Anything above 10 runs off the bounds
  // to index 14, the +Inf bucket.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // The cap keeps the cast defined for huge or infinite durations, as 1e18 fits in a uint64_t; a
  // double outside that range would be undefined behaviour.
  const double nanos = std::min(seconds * 1e9, 1e18);
  sumNanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

// Buckets are stored apart and summed only here, so Observe touches a single bucket; stored 2, 0,
// 1 reads as cumulative 2, 2, 3.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  // The count is built from the same loads as the buckets, not kept separately, so it can never be
  // less than the last cumulative value, even while other threads observe.
  s.count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  s.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

// ---- HTTP figures ----

void HttpFigures::SetRoutes(const std::vector<std::string>& routes) {
  // Slot 0 is always "other", the slot Index falls back to. Only the names are replaced here;
  // counts already in `routes_` stay in their slots.
  names_ = {"other"};
  for (const std::string& r : routes) {
    // `names_` includes "other", so it stops growing at kMaxRoutes + 1 entries, exactly the size
    // of `routes_`. Each index from Index is therefore valid there.
    if (names_.size() > kMaxRoutes) break;
    // Index gives 0 for a name not yet listed, which drops repeats. It gives 0 for "other" too,
    // hence the second test: "/a", "/a", "other" leaves "other", "/a".
    if (Index(r) == 0 && r != "other") names_.push_back(r);
  }
}

size_t HttpFigures::Index(std::string_view route) const {
  for (size_t i = 1; i < names_.size(); ++i) {
    if (names_[i] == route) return i;
  }
  return 0;
}

void HttpFigures::Record(std::string_view route, int status, double seconds) {
  PerRoute& r = routes_[Index(route)];
  // The slot is the distance from kFirstCode, so 404 lands in slot 304. The range test guards the
  // array against any other number.
  if (status >= kFirstCode && status <= kLastCode) r.byCode[status - kFirstCode].Add();
  r.duration.Observe(seconds);
}

std::vector<HttpFigures::RouteSnapshot> HttpFigures::Read() const {
  std::vector<RouteSnapshot> out;
  // Named routes first, in their order; "other" last.
  for (size_t n = 1; n <= names_.size(); ++n) {
    // The remainder turns the order round: with three names, n = 1, 2, 3 gives 1, 2, 0. With
    // "other" alone, 1 % 1 gives 0.
    const size_t i = n % names_.size();
    RouteSnapshot s;
    s.route = names_[i];
    for (size_t c = 0; c < routes_[i].byCode.size(); ++c) {
      // The counter is loaded once, so the value tested is the value stored. This `n` hides the
      // loop's `n` only within the if.
      if (const uint64_t n = routes_[i].byCode[c].Value(); n != 0) {
        s.byCode.emplace_back(kFirstCode + static_cast<int>(c), n);
      }
    }
    s.duration = routes_[i].duration.Read();
    out.push_back(std::move(s));
  }
  return out;
}

ServerFigures& Server() {
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive together; every caller gets the same object.
  static ServerFigures figures;
  return figures;
}

// ---- /proc ----

namespace {

// Streams to the end of the file rather than asking for its size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  int64_t n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number. With 0, 1, 2 and the
    // folder's own 3 listed, `n` reaches 4 and the result is 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the descriptor that reads the folder
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // The fields after the command name, which may hold blanks and parentheses.
  const std::string stat = ReadWhole("/proc/self/stat");
  // Searches from the end because the name itself may contain ')': in "7 (a) b) S 1" only the last
  // one closes the name. An empty read finds none and leaves the figures below at 0.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string w; fields >> w;) f.push_back(w);
    // Takes the one-based field numbers of the proc manual, so field(14) is f[11]. A field past
    // the end of a short line yields 0 instead of reading outside the vector.
    auto field = [&](size_t number) -> long long {
      return number - 3 < f.size() ? std::atoll(f[number - 3].c_str()) : 0;
    };
    // User plus system time, both in ticks: 250 + 50 at 100 ticks per second is 3 seconds.
    p.cpuSeconds = static_cast<double>(field(14) + field(15)) / static_cast<double>(ticks);
    p.threads = field(20);
    p.virtualBytes = field(23);
    // Field 24 counts pages, unlike field 23, which is already in bytes: 2560 pages of 4096 bytes
    // are 10485760.
    p.residentBytes = field(24) * page;
    // starttime is in ticks since boot; btime is the boot time.
    std::istringstream procStat(ReadWhole("/proc/stat"));
    for (std::string line; std::getline(procStat, line);) {
      if (line.rfind("btime ", 0) == 0) {
        // The offset 6 skips "btime ". A btime of 1700000000 and a start 5000 ticks after boot, at
        // 100 per second, give 1700000050.
        p.startTimeSeconds = static_cast<double>(std::atoll(line.c_str() + 6)) +
                             static_cast<double>(field(22)) / static_cast<double>(ticks);
        break;
      }
    }
  }
  // Stands outside the block above, so the descriptor figures are still filled when the stat line
  // could not be read.
  p.openFds = CountOpenFds();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // This is the soft limit, the one the kernel enforces; no limit is shown as -1.
    p.maxFds = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(lim.rlim_cur);
  }
  return p;
}

// ---- Text format ----

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits; the exponent form only for very small or
  // large magnitudes (0.0005 and 1797779142.86, not 5e-04 and 1.79777914286e+09).
  const double mag = std::fabs(value);
  // Zero lies below 1e-4 and so takes the general form, which still prints "0"; 1e15 prints as
  // "1e+15".
  const auto form = mag >= 1e-4 && mag < 1e15 ? std::chars_format::fixed : std::chars_format::general;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, form);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

namespace {

// Label values escape the backslash, the quotation mark and the line feed;
// help texts the backslash and the line feed.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  // Each source character is handled once, so the backslashes added here are not escaped again, as
  // they would be with successive replacements.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

// Call once per metric, before its samples: the format wants the HELP and TYPE lines first and all
// lines of a family together.
void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes everything before the value, closing space included, so callers append just the number
// and a line feed. The extra pair lets HistogramSamples add `le` without copying the labels:
// `name{path="/a",le="0.5"} `.
void TextWriter::Head(std::string_view name, const Labels& labels, std::string_view extraName,
                      std::string_view extraValue) {
  out_ += name;
  if (labels.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto label = [&](std::string_view n, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += n;
    out_ += "=\"";
    AppendEscaped(out_, v, true);
    out_ += '"';
  };
  for (const auto& [n, v] : labels) label(n, v);
  if (!extraName.empty()) label(extraName, extraValue);
  out_ += "} ";
}

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::HistogramSamples(std::string_view name, const Labels& labels,
                                  const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    // The bound goes through FormatValue, so 0.0005 is written as "0.0005" and 1 as "1". These
    // texts identify the series; changing the formatting would start new ones.
    Head(bucket, labels, "le", FormatValue(Histogram::kBounds[i]));
    out_ += std::to_string(h.cumulative[i]);
    out_ += '\n';
  }
  // The +Inf bucket and _count below both print `h.count`, which the format requires to be equal.
  Head(bucket, labels, "le", "+Inf");
  out_ += std::to_string(h.count);
  out_ += '\n';
  Sample(std::string(name) + "_sum", labels, h.sum);
  Sample(std::string(name) + "_count", labels, h.count);
}

// ---- The page ----

std::string Render(const ServerFigures& s, const Gathered& g) {
  TextWriter w;
  // These two helpers write a family with a single unlabelled sample; their parameter types pick
  // the integer overload of Sample. Figures held as doubles or with labels call Family and Sample
  // directly.
  auto counter = [&](std::string_view name, std::string_view help, uint64_t value) {
    w.Family(name, "counter", help);
    w.Sample(name, {}, value);
  };
  auto gauge = [&](std::string_view name, std::string_view help, int64_t value) {
    w.Family(name, "gauge", help);
    w.Sample(name, {}, value);
  };

  w.Family("vantrel_build_info", "gauge", "The running server's version.");
  // The figure is the label; the value is a constant 1. The int64_t is needed because a plain 1
  // would be ambiguous between the three Sample overloads.
  w.Sample("vantrel_build_info", {{"version", g.version}}, int64_t{1});

  counter("vantrel_chunks_received_total", "Chunks read from device connections.",
          s.chunksReceived.Value());
  counter("vantrel_readings_parsed_total", "Chunks that held a reading record.",
          s.readingsParsed.Value());
  counter("vantrel_parse_failures_total", "Chunks without a readable reading record.",
          s.parseFailures.Value());
  counter("vantrel_readings_stored_total",
          "Rows inserted into sensor_data, directly or replayed from the spool.",
          s.readingsStored.Value());
  counter("vantrel_store_failures_total",
          "Direct inserts of a reading that failed (each then spooled or lost).",
          s.storeFailures.Value());
  counter("vantrel_insert_statements_total",
          "Insert statements sent for devices' readings; readings that arrive together share one.",
          s.insertStatements.Value());
  // Tests whether a length is present, not whether it is zero: an empty spool still prints 0,
  // while no spool leaves out all the families in this block.
  if (g.spoolLength) {
    counter("vantrel_readings_spooled_total", "Readings written to the spool.",
            s.readingsSpooled.Value());
    counter("vantrel_readings_replayed_total", "Spooled readings inserted later.",
            s.readingsReplayed.Value());
    gauge("vantrel_spool_readings", "Readings waiting in the spool.", *g.spoolLength);
    gauge("vantrel_spool_bytes",
          "Size of the spool file in bytes, counted against VANTREL_SPOOL_MAX_BYTES.",
          g.spoolBytes);
    counter("vantrel_readings_lost_total",
            "Readings answered but neither stored nor spooled (the spool could not take them).",
            static_cast<uint64_t>(g.readingsLost));
  }
  gauge("vantrel_database_up",
        "1 when the last health check (every 5 s) reached the database, else 0.",
        s.databaseUp.Value());
  counter("vantrel_log_lines_dropped_total",
          "Log lines left out of standard output because its queue was full (the files keep them).",
          s.logLinesDropped.Value());
  counter("vantrel_log_write_failures_total",
          "Log lines that a log file could not take (a full or failing disk).",
          s.logWriteFailures.Value());
  gauge("vantrel_device_connections", "Device connections open now.",
        s.deviceConnections.Value());
  counter("vantrel_device_connections_accepted_total", "Device connections accepted.",
          s.deviceAccepted.Value());
  gauge("vantrel_http_connections", "HTTP connections open now.", s.httpConnections.Value());
  counter("vantrel_http_connections_refused_total",
          "HTTP connections beyond the connection cap, answered 503 and closed.",
          s.httpRefused.Value());
  counter("vantrel_http_connections_evicted_total",
          "HTTP connections that waited longest for a request, shut at the cap to make room.",
          s.httpEvicted.Value());
  // One family with four samples told apart by `kind`. All four are written even at 0, unlike the
  // status codes further down.
  w.Family("vantrel_http_timeouts_total", "counter",
           "HTTP connections ended by a time-out: idle (no request begun), header (a request's "
           "header too slow, answered 408), stalled (a body or answer that moved no byte), body (a "
           "request body below the lowest rate, answered 408).");
  w.Sample("vantrel_http_timeouts_total", {{"kind", "idle"}}, s.httpIdleClosed.Value());
  w.Sample("vantrel_http_timeouts_total", {{"kind", "header"}}, s.httpHeaderTimeouts.Value());
  w.Sample("vantrel_http_timeouts_total", {{"kind", "stalled"}}, s.httpStalled.Value());
  w.Sample("vantrel_http_timeouts_total", {{"kind", "body"}}, s.httpBodyTimeouts.Value());
  counter("vantrel_http_tls_handshake_failures_total",
          "HTTPS connections closed because their TLS handshake failed (plain HTTP among them).",
          s.httpTlsHandshakeFailures.Value());
  gauge("vantrel_registry_entries", "Entries in the registry of recently seen devices.",
        g.registryEntries);
  counter("vantrel_registry_evictions_total",
          "Registry entries of closed connections evicted at VANTREL_REGISTRY_MAX_ENTRIES, "
          "longest closed first.",
          g.registryEvictions);
  counter("vantrel_alarm_events_total", "Alarm state changes of the sensors.",
          s.alarmEvents.Value());
  counter("vantrel_alarm_history_write_failures_total",
          "Alarm state changes whose history row could not be written.",
          s.alarmWriteFailures.Value());
  counter("vantrel_webhook_deliveries_total", "Webhook POSTs answered with a 2xx status.",
          s.webhookDelivered.Value());
  counter("vantrel_webhook_retries_total", "Failed webhook attempts that were tried again.",
          s.webhookRetries.Value());
  counter("vantrel_webhook_failures_total",
          "Webhook deliveries given up after their last attempt.", s.webhookFailed.Value());
  // Carries the same counter as the family above under a second name, so adding the two up would
  // count each failure twice.
  counter("vantrel_webhook_deliveries_given_up_total",
          "Webhook deliveries given up after their last attempt.", s.webhookFailed.Value());
  counter("vantrel_webhook_dropped_total",
          "Webhook deliveries dropped from a full queue or left at exit.",
          s.webhookDropped.Value());

  // Read once for both families below. They take separate loops because the samples of one family
  // may not be mixed with those of another.
  const auto routes = s.http.Read();
  w.Family("vantrel_http_requests_total", "counter",
           "HTTP requests answered, by route and status code (codes answered at least once).");
  for (const auto& r : routes) {
    for (const auto& [code, n] : r.byCode) {
      const std::string text = std::to_string(code);
      // Labels holds views, not copies, so `text` and `routes` must outlive the call.
      w.Sample("vantrel_http_requests_total", {{"path", r.route}, {"code", text}}, n);
    }
  }
  w.Family("vantrel_http_request_duration_seconds", "histogram",
           "Time from a request's arrival to its response being written, by route.");
  for (const auto& r : routes) {
    w.HistogramSamples("vantrel_http_request_duration_seconds", {{"path", r.route}}, r.duration);
  }

  if (g.pool) {
    const PoolFigures& p = *g.pool;
    gauge("vantrel_db_pool_connections_open", "Database connections open (in use and idle).",
          p.open);
    gauge("vantrel_db_pool_connections_in_use", "Database connections running a statement.",
          p.inUse);
    gauge("vantrel_db_pool_connections_idle", "Database connections kept idle for reuse.", p.idle);
    gauge("vantrel_db_pool_connections_max", "The most database connections the pool opens.",
          p.maxOpen);
    counter("vantrel_db_pool_waits_total", "Callers that waited for a free database connection.",
            p.waits);
    // Written out by hand because the wait is a double, and the counter helper would cut it to
    // whole seconds.
    w.Family("vantrel_db_pool_wait_seconds_total", "counter",
             "Time callers spent waiting for a free database connection.");
    w.Sample("vantrel_db_pool_wait_seconds_total", {}, p.waitSeconds);
    gauge("vantrel_db_pool_insert_reserve",
          "Database connections kept for the inserts of readings, which reads cannot take.",
          p.insertReserve);
    counter("vantrel_db_pool_wait_timeouts_total",
            "Callers that gave up waiting for a database connection (a reading then goes to "
            "the spool).",
            p.waitTimeouts);
  }

  counter("vantrel_heavy_reads_admitted_total",
          "Heavy reads (long series, many rows, a large registry, alarm history) let in.",
          g.heavyReads.admitted);
  counter("vantrel_heavy_reads_refused_total",
          "Heavy reads answered 503 after waiting for a place.", g.heavyReads.refused);
  gauge("vantrel_heavy_reads_waiting", "Heavy reads waiting for a place now.",
        g.heavyReads.waiting);

  const ProcessFigures& p = g.process;
  gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p.residentBytes);
  gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtualBytes);
  gauge("process_open_fds", "Number of open file descriptors.", p.openFds);
  gauge("process_max_fds", "Maximum number of open file descriptors.", p.maxFds);
  gauge("process_threads", "Number of threads of the process.", p.threads);
  w.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time in seconds.");
  w.Sample("process_cpu_seconds_total", {}, p.cpuSeconds);
  w.Family("process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
  w.Sample("process_start_time_seconds", {}, p.startTimeSeconds);
  // text() returns a reference into `w`; returning by value copies the page before `w` is
  // destroyed.
  return w.text();
}

}  // namespace metrics
