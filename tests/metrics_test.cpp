// The figures module: exact counts under concurrent writers, histogram
// buckets at their bounds, the text format's escaping, the page read back by
// the real Prometheus tools, and the process figures against what the test
// itself changes.
#include "metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "prometheus_check.h"
#include "test_support.h"

namespace {

// Each test feeds its own figures objects and checks what comes back, either as values from
// Value() and Read() or as page text. For page tests the path is recording into ServerFigures,
// adding a Gathered from SomeGathered, turning both into text with Render, then reading that text
// with ParsePrometheusText. No figures object is shared between tests, so the expected totals
// depend on nothing recorded elsewhere. Routes are set before anything is recorded against them,
// and writer threads are joined before totals are read.
TEST(MetricsTest, CountersAndGaugesAreExactUnderConcurrentWriters) {
  metrics::Counter counter;
  metrics::Gauge gauge;
  metrics::Histogram histogram;
  constexpr int kThreads = 8, kEach = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        gauge.Add();
        gauge.Sub();
        // Add, Sub, Add nets one per pass, so the gauge must end at the counter's 800000; a single
        // lost update in either direction shows up.
        gauge.Add();
        histogram.Observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(gauge.Value(), int64_t{kThreads} * kEach);
  const auto h = histogram.Read();
  EXPECT_EQ(h.count, uint64_t{kThreads} * kEach);
  // 800000 observations of 0.001 make 800; 0.001 has no exact binary form, hence the tolerance.
  EXPECT_NEAR(h.sum, kThreads * kEach * 0.001, 1e-6);
}

TEST(MetricsTest, HistogramBucketsIncludeTheirUpperBound) {
  metrics::Histogram h;
  // 0.0005 is the first bound (le is "less than or equal"), 0.00051 the
  // second bucket, 10 the last bound, 11 only +Inf; a negative duration
  // (a clock step) and NaN count as zero.
  for (double v : {0.0005, 0.00051, 10.0, 11.0, -1.0, std::nan("")}) h.Observe(v);
  const auto s = h.Read();
  EXPECT_EQ(s.cumulative[0], 3u);  // 0.0005, -1 and NaN
  EXPECT_EQ(s.cumulative[1], 4u);
  // The last entry is the bucket for 10, not +Inf: the observation of 11 is missing here and
  // appears only in count.
  EXPECT_EQ(s.cumulative.back(), 5u);
  EXPECT_EQ(s.count, 6u);
  // The -1 and the NaN add nothing. One NaN let into the sum would turn it into NaN for good.
  EXPECT_NEAR(s.sum, 0.0005 + 0.00051 + 10 + 11, 1e-9);
}

TEST(MetricsTest, HttpFiguresByRouteAndStatusCode) {
  metrics::HttpFigures f;
  // Read() returns the routes in this order with "other" after them, so three routes give four
  // entries.
  f.SetRoutes({"/", "/api/data", "/metrics"});
  f.Record("/api/data", 200, 0.002);
  f.Record("/api/data", 400, 0.001);
  f.Record("/api/data", 503, 0.001);
  f.Record("/nowhere", 301, 0.0001);  // no such route: "other"
  f.Record("/api/data", 200, 0.002);
  f.Record("/api/data", 599, 0.001);
  f.Record("/", 999, 0.0001);         // not a status code: only the duration counts
  // One below the lowest three-digit code. Together with 999 it leaves "/" with no codes but a
  // duration count of 2.
  f.Record("/", 99, 0.0001);
  const auto routes = f.Read();
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].route, "/");
  EXPECT_EQ(routes[1].route, "/api/data");
  EXPECT_EQ(routes[2].route, "/metrics");
  EXPECT_EQ(routes[3].route, "other");
  using Codes = std::vector<std::pair<int, uint64_t>>;
  // The vector comparison also demands this order and the absence of codes with no answers.
  EXPECT_EQ(routes[1].byCode, (Codes{{200, 2}, {400, 1}, {503, 1}, {599, 1}}));
  EXPECT_EQ(routes[1].duration.count, 5u);
  EXPECT_EQ(routes[3].byCode, (Codes{{301, 1}}));
  EXPECT_EQ(routes[0].byCode, Codes{});
  EXPECT_EQ(routes[0].duration.count, 2u);
  EXPECT_EQ(routes[2].duration.count, 0u);
}

TEST(MetricsTest, TextFormatEscapesLabelsAndHelp) {
  metrics::TextWriter w;
  // Help text needs backslash and newline escaped; label values need the double quote escaped as
  // well, which the next sample covers.
  w.Family("x_total", "counter", "back\\slash and\nline");
  w.Sample("x_total", {{"path", "a\"b\\c\nd"}}, uint64_t{7});
  w.Sample("x_total", {}, 1.5);
  EXPECT_EQ(w.text(),
            "# HELP x_total back\\\\slash and\\nline\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"a\\\"b\\\\c\\nd\"} 7\n"
            "x_total 1.5\n");
  const ParsedMetrics parsed = ParsePrometheusText(w.text());
  ASSERT_EQ(parsed.error, "");
  // The lookup key uses the escaped spelling, as it stands on the page, not the decoded label
  // value.
  EXPECT_EQ(parsed.Get("x_total{path=\"a\\\"b\\\\c\\nd\"}"), 7);
}

TEST(MetricsTest, ValuesInTheFormatsNotation) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {1.5, "1.5"},       {1e-7, "1e-07"}, {0.0005, "0.0005"},
               {1e21, "1e+21"},  {-2, "-2"},  {123456789, "123456789"}, {1797779142.86, "1797779142.86"},         {INFINITY, "+Inf"},
               {-INFINITY, "-Inf"}, {std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Values must keep all their digits: the default six significant digits of a stream would turn
    // 123456789 into 1.23457e+08.
    EXPECT_EQ(metrics::FormatValue(c.value), c.text);
  }
}

metrics::Gathered SomeGathered() {
  metrics::Gathered g;
  g.version = "1.2.3";
  // In order: open, in use, idle, maximum, waits, seconds waited. The page test expects them under
  // those names, so reordering the fields of PoolFigures breaks it.
  g.pool = metrics::PoolFigures{3, 1, 2, 10, 4, 0.25};
  g.registryEntries = 5;
  g.spoolLength = 12;
  g.spoolBytes = 768;
  g.readingsLost = 3;
  // Live figures of the running test, so the page test can check only that they are present, not
  // their values.
  g.process = metrics::ReadProcessFigures();
  return g;
}

TEST(MetricsTest, PageIsValidForPromtoolAndCarriesEveryFigure) {
  metrics::ServerFigures s;
  s.http.SetRoutes({"/", "/api/data", "/healthz", "/metrics"});
  s.chunksReceived.Add(9);
  s.readingsParsed.Add(7);
  s.parseFailures.Add(2);
  s.readingsStored.Add(6);
  s.storeFailures.Add(1);
  s.insertStatements.Add(2);
  s.readingsSpooled.Add(1);
  s.deviceConnections.Add(2);
  s.deviceAccepted.Add(3);
  s.http.Record("/api/data", 200, 0.003);
  s.http.Record("/api/data", 500, 0.2);
  s.databaseUp.Set(1);
  s.logLinesDropped.Add(4);
  s.logWriteFailures.Add(2);
  const std::string page = metrics::Render(s, SomeGathered());

  const PromtoolResult lint = PromtoolCheckMetrics(page);
  EXPECT_EQ(lint.status, 0) << lint.output << "\n" << page;
  // Anything the tool prints fails the test too, even with status 0.
  EXPECT_EQ(lint.output, "") << page;

  const ParsedMetrics m = ParsePrometheusText(page);
  ASSERT_EQ(m.error, "") << page;
  // The durations 0.003 and 0.2 give cumulative buckets of 1 at 0.005, 2 at 0.25 and 2 at +Inf.
  // The replayed counter is never touched and must still be served, as 0.
  struct Want {
    const char* key;
    double value;
  } wants[] = {
      {"vantrel_chunks_received_total", 9},
      {"vantrel_readings_parsed_total", 7},
      {"vantrel_parse_failures_total", 2},
      {"vantrel_readings_stored_total", 6},
      {"vantrel_store_failures_total", 1},
      {"vantrel_insert_statements_total", 2},
      {"vantrel_readings_spooled_total", 1},
      {"vantrel_readings_replayed_total", 0},
      {"vantrel_spool_readings", 12},
      {"vantrel_device_connections", 2},
      {"vantrel_device_connections_accepted_total", 3},
      {"vantrel_registry_entries", 5},
      {"vantrel_build_info{version=\"1.2.3\"}", 1},
      {"vantrel_http_requests_total{code=\"200\",path=\"/api/data\"}", 1},
      {"vantrel_http_requests_total{code=\"500\",path=\"/api/data\"}", 1},
      {"vantrel_spool_bytes", 768},
      {"vantrel_readings_lost_total", 3},
      {"vantrel_database_up", 1},
      {"vantrel_log_lines_dropped_total", 4},
      {"vantrel_log_write_failures_total", 2},
      {"vantrel_http_request_duration_seconds_bucket{le=\"0.005\",path=\"/api/data\"}", 1},
      {"vantrel_http_request_duration_seconds_bucket{le=\"0.25\",path=\"/api/data\"}", 2},
      {"vantrel_http_request_duration_seconds_bucket{le=\"+Inf\",path=\"/api/data\"}", 2},
      {"vantrel_http_request_duration_seconds_count{path=\"/api/data\"}", 2},
      {"vantrel_db_pool_connections_open", 3},
      {"vantrel_db_pool_connections_in_use", 1},
      {"vantrel_db_pool_connections_idle", 2},
      {"vantrel_db_pool_connections_max", 10},
      {"vantrel_db_pool_waits_total", 4},
      {"vantrel_db_pool_wait_seconds_total", 0.25},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    // Exact comparison works because the wanted values are whole numbers or 0.25; the duration sum
    // of 0.203 is checked with a tolerance below.
    EXPECT_EQ(m.Get(w.key), w.value);
  }
  // A code never answered has no series.
  EXPECT_FALSE(m.Has("vantrel_http_requests_total{code=\"200\",path=\"/metrics\"}"));
  EXPECT_FALSE(m.Has("vantrel_http_requests_total{code=\"2xx\",path=\"/api/data\"}"));
  EXPECT_NEAR(m.Get("vantrel_http_request_duration_seconds_sum{path=\"/api/data\"}"), 0.203,
              1e-9);
  // Types are looked up without the _total that the counter's series carries. at() throws for a
  // missing family, which fails the test.
  EXPECT_EQ(m.types.at("vantrel_chunks_received"), "counter");
  EXPECT_EQ(m.types.at("vantrel_device_connections"), "gauge");
  EXPECT_EQ(m.types.at("vantrel_http_request_duration_seconds"), "histogram");
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_threads",
                           "process_start_time_seconds", "process_cpu_seconds_total",
                           "process_max_fds", "process_virtual_memory_bytes"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(m.Has(name));
  }
}

// The names in the first column of the README's table of /metrics, each
// without its labels.
std::set<std::string> ReadmeMetricNames() {
  const std::string readme = ReadFile(std::string(VANTREL_SOURCE_DIR) + "/README.md");
  // The inner find starts the search at the section on /metrics, so an earlier table with the same
  // heading is not taken. If that phrase is missing, npos is passed on and the outer find returns
  // npos too.
  const size_t table = readme.find("| Name | Type | What |", readme.find("`/metrics` answers"));
  EXPECT_NE(table, std::string::npos) << "no table of figures in the README";
  std::set<std::string> names;
  // EXPECT_NE does not leave the function, and substr(npos) would throw.
  if (table == std::string::npos) return names;
  std::istringstream lines(readme.substr(table));
  std::string line;
  // Group 1 is the bare name; an optional label list such as {code,path} is matched but left out.
  static const std::regex name("`([a-z_]+)(\\{[a-z_,]*\\})?`");
  // The first line that does not begin with a pipe ends the table.
  while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
    // For "| `a` | gauge |" the second pipe is at 6, so five characters from 1 are taken: the cell
    // without its pipes.
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), name), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  return names;
}

TEST(MetricsTest, EverySeriesOfThePageIsInTheReadmesTable) {
  metrics::ServerFigures s;
  s.http.SetRoutes({"/api/data"});
  s.http.Record("/api/data", 200, 0.001);
  const std::string page = metrics::Render(s, SomeGathered());  // with a pool and a spool
  const std::set<std::string> documented = ReadmeMetricNames();
  std::istringstream lines(page);
  std::string line;
  int families = 0;
  while (std::getline(lines, line)) {
    // A histogram has one TYPE line, so its _bucket, _sum and _count series need no rows of their
    // own.
    if (line.rfind("# TYPE ", 0) != 0) continue;
    // The name starts at 7, after "# TYPE ", and runs to the next space.
    const std::string family = line.substr(7, line.find(' ', 7) - 7);
    ++families;
    EXPECT_EQ(documented.count(family), 1u) << family << " is served but not in the README's table";
  }
  // Without this, a page with no TYPE lines would pass with nothing checked.
  EXPECT_GT(families, 0);
}

TEST(MetricsTest, SpoolFiguresOnlyWithASpoolAndPoolFiguresOnlyWithAPool) {
  metrics::ServerFigures s;
  metrics::Gathered g = SomeGathered();
  // spoolBytes stays at 768, yet its series must vanish too: the length alone decides whether
  // there is a spool.
  g.spoolLength.reset();
  g.pool.reset();
  const ParsedMetrics m = ParsePrometheusText(metrics::Render(s, g));
  ASSERT_EQ(m.error, "");
  EXPECT_FALSE(m.Has("vantrel_spool_readings"));
  EXPECT_FALSE(m.Has("vantrel_readings_spooled_total"));
  EXPECT_FALSE(m.Has("vantrel_spool_bytes"));
  EXPECT_TRUE(m.Has("vantrel_database_up"));
  EXPECT_FALSE(m.Has("vantrel_db_pool_connections_open"));
  EXPECT_TRUE(m.Has("vantrel_readings_stored_total"));
}

TEST(MetricsTest, ProcessFiguresFollowWhatTheProcessDoes) {
  // The case runs in a process of its own: a first thread, started and
  // joined here, lets a sanitizer's runtime start its own helper thread
  // before the count.
  std::thread([] {}).join();
  const auto before = metrics::ReadProcessFigures();
  EXPECT_GT(before.residentBytes, 0);
  EXPECT_GE(before.virtualBytes, before.residentBytes);
  EXPECT_GT(before.maxFds, 0);
  EXPECT_GE(before.cpuSeconds, 0);
  const double now = static_cast<double>(time(nullptr));
  // time() drops the fraction: a process started at 100.7 may see now as 100, hence the extra
  // second.
  EXPECT_LE(before.startTimeSeconds, now + 1);
  EXPECT_GT(before.startTimeSeconds, now - 600);  // this test process started recently

  // Three more threads and two more descriptors, while they exist.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      // The predicate keeps a thread here through spurious wakeups and lets one that arrives after
      // the notify go straight on.
      cv.wait(lock, [&] { return release; });
    });
  }
  int a = open("/dev/null", O_RDONLY), b = open("/dev/null", O_RDONLY);
  // The threads need not have reached the wait yet: none can finish before release is set, so all
  // three exist here.
  const auto during = metrics::ReadProcessFigures();
  EXPECT_EQ(during.threads, before.threads + 3);
  EXPECT_EQ(during.openFds, before.openFds + 2);
  close(a);
  close(b);
  {
    // Setting the flag under the mutex keeps a thread from testing it, missing the notify and then
    // sleeping forever.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  // A joined thread can still be listed by the kernel for a moment after its exit.
  auto after = metrics::ReadProcessFigures();
  // At most 200 pauses of 10 ms, about two seconds, before the checks below decide.
  for (int i = 0; i < 200 && after.threads != before.threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = metrics::ReadProcessFigures();
  }
  EXPECT_EQ(after.openFds, before.openFds);
  EXPECT_EQ(after.threads, before.threads);
}

}  // namespace
