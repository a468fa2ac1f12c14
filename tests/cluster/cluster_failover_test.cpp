// The server on a three-node Galera cluster (scripts/cluster.sh): node 1 is
// killed -9 while 50 devices send readings. Every reading answered "OK\n" must
// then be stored exactly once, counted on each survivor, and the killed node
// must rejoin by IST with the same rows.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cluster_support.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 50;
constexpr int64_t kFirstSensor = 7001;

using cluster_test::Run;

// The shared cluster, with what this test reads of it.
class Cluster : public cluster_test::Cluster {
 public:
  int64_t Count(int n) {
    std::string v = Query(n, fmt::format("SELECT COUNT(*) FROM sensor_data WHERE sensor_id "
                                         "BETWEEN {} AND {}",
                                         kFirstSensor, kFirstSensor + kDevices - 1));
    return v.empty() ? -1 : std::atoll(v.c_str());
  }
  // (sensor, x thousandths) -> rows, for the test's sensors on node `n`.
  std::map<std::pair<int64_t, int64_t>, int> Rows(int n) {
    std::map<std::pair<int64_t, int64_t>, int> rows;
    std::istringstream in(Query(
        n, fmt::format("SELECT sensor_id, x_value, COUNT(*) FROM sensor_data WHERE sensor_id "
                       "BETWEEN {} AND {} GROUP BY sensor_id, x_value",
                       kFirstSensor, kFirstSensor + kDevices - 1)));
    int64_t s, x;
    int c;
    while (in >> s >> x >> c) rows[{s, x}] = c;
    return rows;
  }
  // scripts/migrate.sh --pending with the settings of `env` (every node
  // listed); its output, status in *ok.
  std::string Migrate(bool* ok) {
    std::string settings;
    for (const auto& [name, value] : Env()) settings += name + "=" + value + " ";
    int status = 0;
    std::string out = Run(fmt::format("env -u VANTREL_DB_PASSWORD {}{}/scripts/migrate.sh --pending 2>&1",
                                      settings, VANTREL_SOURCE_DIR),
                          &status);
    if (ok) *ok = status == 0;
    return out;
  }
  std::string NodeLog(int n) { return ReadFile(fmt::format("{}/node{}/error.log", dir(), n)); }
};

TEST(ClusterFailover, NodeKilledDuringIngestionLosesAndDoublesNothing) {
  Cluster cluster;
  ASSERT_FALSE(cluster.dir().empty());
  bool ok = false;
  std::string out = cluster.Script("start", &ok);
  ASSERT_TRUE(ok) << out;

  ServerProcess::Options opt;
  opt.dbEnv = false;
  opt.env = cluster.Env();
  ServerProcess server(opt);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.WaitReady()) << server.Stdout() << server.Stderr();

  // Each device sends x = 0.001, 0.002, ... so that (sensor, x) names one reading.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::vector<int64_t>> acked(kDevices);
  std::vector<int> unanswered(kDevices, 0);
  std::vector<std::thread> devices;
  for (int d = 0; d < kDevices; ++d) {
    devices.emplace_back([&, d] {
      TcpClient c;
      if (!c.Connect(10002)) return;
      std::vector<int64_t> mine;
      for (int64_t seq = 1; !stop.load(); ++seq) {
        std::string rec =
            fmt::format("{}:{}.{:03d},0.500,-0.500\n", kFirstSensor + d, seq / 1000, seq % 1000);
        if (!c.Send(rec) || c.Read(3, 30s) != "OK\n") {
          std::lock_guard lock(mu);
          unanswered[d] = 1;
          break;
        }
        mine.push_back(seq);
      }
      std::lock_guard lock(mu);
      acked[d] = std::move(mine);
    });
  }

  std::this_thread::sleep_for(5s);
  const int64_t before = cluster.Count(2);
  const auto killedAt = Clock::now();
  out = cluster.Script("kill 1", &ok);
  ASSERT_TRUE(ok) << out;
  // The first row committed on a survivor after the kill.
  double resumeSeconds = -1;
  while (Clock::now() - killedAt < 15s) {
    int64_t now = cluster.Count(2);
    if (now > before + 1) {  // more than the insert that may have been in flight
      resumeSeconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(20s - (Clock::now() - killedAt) - 5s);
  stop = true;
  for (auto& t : devices) t.join();

  int64_t total = 0;
  for (auto& a : acked) total += static_cast<int64_t>(a.size());
  std::printf("acknowledged readings: %lld from %d devices; node 2 stored its first new row "
              "%.2f s after the kill\n",
              static_cast<long long>(total), kDevices, resumeSeconds);
  EXPECT_GT(resumeSeconds, 0) << "no write resumed on node 2 within 15 s of the kill";
  EXPECT_GT(total, 1000);

  // Spooled readings drain once the survivors take writes.
  EXPECT_TRUE(WaitUntil([&] { return cluster.Count(2) >= total; }, 120s))
      << "node 2 holds " << cluster.Count(2) << " of " << total << "\n"
      << server.ServerLog().substr(0, 4000);
  std::this_thread::sleep_for(2s);  // a late duplicate would show up by now
  {
    const std::string log = server.ServerLog();
    size_t spooled = 0;
    for (size_t at = 0; (at = log.find("读数已暂存 - ", at)) != std::string::npos; ++at) ++spooled;
    std::printf("readings spooled during the failover: %zu\n", spooled);
  }

  for (int n : {2, 3}) {
    SCOPED_TRACE(fmt::format("node {}", n));
    auto rows = cluster.Rows(n);
    int64_t missing = 0, doubled = 0, extra = 0;
    for (int d = 0; d < kDevices; ++d) {
      for (int64_t seq : acked[d]) {
        auto it = rows.find({kFirstSensor + d, seq});
        if (it == rows.end()) {
          ++missing;
        } else {
          if (it->second > 1) ++doubled;
          rows.erase(it);
        }
      }
    }
    for (auto& [key, c] : rows) {
      // Only a device's last record may be stored without its answer having arrived.
      int d = static_cast<int>(key.first - kFirstSensor);
      if (!unanswered[d] || c > 1) ++extra;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(extra, 0);
  }

  out = cluster.Script("restart 1", &ok);
  ASSERT_TRUE(ok) << out;
  std::string log = cluster.NodeLog(1);
  EXPECT_NE(log.find("Receiving IST"), std::string::npos) << "node 1 did not rejoin by IST";
  EXPECT_TRUE(WaitUntil([&] { return cluster.Count(1) == cluster.Count(2); }, 30s))
      << cluster.Count(1) << " rows on node 1, " << cluster.Count(2) << " on node 2";
  server.Signal(SIGKILL);
}

}  // namespace

// The survivor of two killed nodes is outside the primary component: the
// store must refuse it instead of queueing statements that it would reject.
TEST(ClusterFailover, ANodeOutsideThePrimaryComponentIsRefusedUntilBootstrapped) {
  Cluster cluster;
  ASSERT_FALSE(cluster.dir().empty());
  bool ok = false;
  std::string out = cluster.Script("start", &ok);
  ASSERT_TRUE(ok) << out;
  for (const char* n : {"kill 1", "kill 2"}) {
    out = cluster.Script(n, &ok);
    ASSERT_TRUE(ok) << out;
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cluster.Query(3, "SHOW STATUS LIKE 'wsrep_cluster_status'").find("non-Primary") !=
               std::string::npos;
      },
      20s));

  ServerProcess::Options opt;
  opt.dbEnv = false;
  opt.env = cluster.Env();
  ServerProcess server(opt);
  ASSERT_TRUE(server.Start());
  std::optional<int> status = server.Wait(30s);
  ASSERT_TRUE(status.has_value()) << "the server started on a node that takes no writes";
  EXPECT_EQ(*status, 1);
  const std::string printed = server.Stdout() + server.Stderr();
  EXPECT_NE(printed.find("初始化数据库失败: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("集群节点不可写入 (wsrep_ready=OFF, wsrep_cluster_status=non-Primary)"),
            std::string::npos)
      << printed;

  // The database scripts refuse it too, naming each node's state.
  out = cluster.Migrate(&ok);
  EXPECT_FALSE(ok) << out;
  EXPECT_NE(out.find("no node of VANTREL_DB_HOST can be used ("), std::string::npos) << out;
  EXPECT_NE(out.find("not usable (wsrep_ready=OFF, wsrep_cluster_status=non-Primary)"),
            std::string::npos)
      << out;

  // A killed node cannot rejoin a group without a primary component: the
  // script says so and what to do, and leaves the node down.
  out = cluster.Script("restart 1", &ok);
  EXPECT_FALSE(ok) << out;
  EXPECT_NE(out.find("no running node is in a primary component"), std::string::npos) << out;
  EXPECT_NE(out.find("bootstrap 3"), std::string::npos) << out;
  EXPECT_NE(cluster.Script("status").find("node1 down"), std::string::npos);
  out = cluster.Script("bootstrap 3", &ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_EQ(cluster.Query(3, "SHOW STATUS LIKE 'wsrep_cluster_status'"), "wsrep_cluster_status\tPrimary");
  // With nodes 1 and 2 still down, the scripts go on with node 3.
  const std::string node3 = cluster.Env()["VANTREL_DB_HOST"].substr(
      cluster.Env()["VANTREL_DB_HOST"].rfind(',') + 1);
  out = cluster.Migrate(&ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("vantrel@" + node3 + "/vantrel_db is up to date"), std::string::npos) << out;
  for (const char* n : {"restart 1", "restart 2"}) {
    out = cluster.Script(n, &ok);
    ASSERT_TRUE(ok) << n << "\n" << out;
  }
  EXPECT_EQ(cluster.Query(1, "SHOW STATUS LIKE 'wsrep_cluster_size'"), "wsrep_cluster_size\t3");
}
