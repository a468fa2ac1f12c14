// The series rollups on a three-node Galera cluster (scripts/cluster.sh) with
// two servers, one writing through node 1 and one through node 2, each with
// its own upkeep: the nodes hand out ids of their own residue modulo 3, and
// the two upkeeps' passes overlap. Once both have caught up, every sensor's
// minute and hour rollups must hold exactly its rows: none missed, none
// folded twice.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDevicesPerServer = 4;
constexpr int64_t kFirstSensor = 8001;

using cluster_test::Cluster;

// A host list with entry `first` (0-based) moved to the front.
std::string FirstHost(const std::string& list, size_t first) {
  std::vector<std::string> hosts;
  std::istringstream in(list);
  for (std::string h; std::getline(in, h, ',');) hosts.push_back(h);
  std::string out = hosts.at(first);
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i != first) out += "," + hosts[i];
  }
  return out;
}

TEST(ClusterRollups, TwoServersUpkeepsOnTwoNodesFoldEveryRowOnce) {
  Cluster cluster;
  ASSERT_FALSE(cluster.dir().empty());
  bool ok = false;
  std::string out = cluster.Script("start", &ok);
  ASSERT_TRUE(ok) << out;
  ASSERT_EQ(cluster.Query(1, "SELECT @@auto_increment_increment"), "3")
      << "the cluster does not hand out ids modulo 3";

  const std::map<std::string, std::string> env = cluster.Env();
  ServerProcess::Options first;
  first.dbEnv = false;
  first.env = env;
  ServerProcess a(first);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(a.WaitReady()) << a.Stdout() << a.Stderr();
  ServerProcess::Options second = first;
  second.env["VANTREL_DB_HOST"] = FirstHost(env.at("VANTREL_DB_HOST"), 1);
  second.env["VANTREL_HTTP_LISTEN"] = "127.0.0.1:11001";
  second.env["VANTREL_TCP_LISTEN"] = "127.0.0.1:11002";
  ServerProcess b(second);
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(WaitUntil([] { TcpClient c; return c.Connect(11002); }, 20s)) << b.Stderr();

  // Devices on both servers for 8 seconds, each its own sensor.
  std::atomic<bool> stop{false};
  std::vector<std::thread> devices;
  std::atomic<int64_t> answered{0};
  for (int d = 0; d < 2 * kDevicesPerServer; ++d) {
    devices.emplace_back([&, d] {
      TcpClient c;
      if (!c.Connect(d < kDevicesPerServer ? 10002 : 11002)) return;
      for (int64_t seq = 1; !stop.load(); ++seq) {
        const std::string rec = fmt::format("{}:{}.{:03d},0.500,-0.500\n", kFirstSensor + d,
                                            seq / 1000, seq % 1000);
        if (!c.Send(rec) || c.Read(3, 30s) != "OK\n") return;
        ++answered;
      }
    });
  }
  std::this_thread::sleep_for(8s);
  stop = true;
  for (auto& t : devices) t.join();
  ASSERT_GT(answered.load(), 1000);

  // Both upkeeps caught up: the watermark at the newest id, on every node.
  const auto caughtUp = [&] {
    return cluster.Query(1, "SELECT (SELECT watermark FROM sensor_rollup_state WHERE id = 1) >= "
                            "(SELECT MAX(id) FROM sensor_data)") == "1";
  };
  ASSERT_TRUE(WaitUntil(caughtUp, 30s)) << a.ServerLog().substr(0, 4000);
  std::this_thread::sleep_for(2s);  // a pass that still held rows of a gap has ended

  const std::string sensors =
      fmt::format("sensor_id BETWEEN {} AND {}", kFirstSensor, kFirstSensor + 2 * kDevicesPerServer - 1);
  for (const char* table : {"sensor_rollup_minute", "sensor_rollup_hour"}) {
    SCOPED_TRACE(table);
    for (int node : {1, 2, 3}) {
      // Per sensor and bucket: the rollup's count against the rows' count.
      const std::string unit = std::string(table) == "sensor_rollup_minute" ? "60" : "3600";
      const std::string differing = cluster.Query(
          node, fmt::format(
                    "SELECT COUNT(*) FROM (SELECT sensor_id, TIMESTAMPDIFF(SECOND, '1970-01-01', "
                    "timestamp) DIV {0} * {0} AS b, COUNT(*) AS n FROM sensor_data WHERE {1} GROUP "
                    "BY sensor_id, b) AS r LEFT JOIN {2} AS u ON u.sensor_id = r.sensor_id AND "
                    "u.bucket_at = r.b WHERE u.n IS NULL OR u.n <> r.n",
                    unit, sensors, table));
      EXPECT_EQ(differing, "0") << "node " << node << ": buckets whose rollup count differs";
      EXPECT_EQ(cluster.Query(node, fmt::format("SELECT SUM(n) FROM {} WHERE {}", table, sensors)),
                cluster.Query(node, fmt::format("SELECT COUNT(*) FROM sensor_data WHERE {}", sensors)))
          << "node " << node;
    }
  }
  // What is left for later passes: ids still missing (forgotten after 60 s).
  const std::string gaps = cluster.Query(1, "SELECT COUNT(*), COALESCE(MIN(step), 0) FROM sensor_rollup_gaps");
  std::printf("readings answered: %lld; gaps left: %s\n", static_cast<long long>(answered.load()),
              gaps.c_str());
  for (ServerProcess* s : {&a, &b}) {
    const std::string log = s->ServerLog();
    size_t conflicts = 0;
    for (size_t at = 0; (at = log.find("更新读数汇总失败", at)) != std::string::npos; ++at) ++conflicts;
    std::printf("server %s: %zu failed pass line(s)\n", s == &a ? "a" : "b", conflicts);
  }
  a.Signal(SIGKILL);
  b.Signal(SIGKILL);
}

}  // namespace
