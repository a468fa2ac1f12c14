// The reader of the server's standard output goes away (as `vantrel-server |
// head` does). Proves: the server does not die of a broken pipe; it says once
// in the server log that standard output is gone; both log files go on
// receiving every line; devices are answered and stored and the API answers.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

using namespace std::chrono_literals;

TEST(FaultStdoutGone, ServerOutlivesTheReaderOfItsStandardOutput) {
  ServerProcess::Options options;
  options.stdoutPipe = true;
  ServerProcess server(options);
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));
  ASSERT_TRUE(WaitUntil([&] { return server.ReadStdoutPipe().find("TCP接口") != std::string::npos; }))
      << "no banner on standard output";
  server.CloseStdoutPipe();

  // Every one of these writes a log line to the vanished standard output.
  EXPECT_EQ(HttpGet(10001, "/api/sensors").status, 200);
  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  ASSERT_TRUE(device.Send("7301:1.5,-2.25,3.0\n"));
  EXPECT_EQ(device.Read(3), "OK\n");
  EXPECT_EQ(HttpGet(10001, "/api/data?sensor_id=7301").status, 200);
  device.Close();

  ASSERT_TRUE(WaitUntil([&] { return server.ServerLog().find("客户端标记为断开连接") != std::string::npos; }))
      << server.ServerLog();
  EXPECT_TRUE(server.running()) << "exit status " << server.Wait(0ms).value_or(-1);
  // Standard output is written in batches on a thread of its own, so the
  // failed write (and its notice) may come a moment after the lines it held.
  EXPECT_TRUE(WaitUntil([&] { return server.ServerLog().find("标准输出已无法写入") != std::string::npos; }));
  const std::string log = server.ServerLog();
  const size_t notice = log.find("标准输出已无法写入");
  ASSERT_NE(notice, std::string::npos) << log;
  EXPECT_NE(log.find("Broken pipe", notice), std::string::npos) << log;
  EXPECT_EQ(log.find("标准输出已无法写入", notice + 1), std::string::npos) << "said twice";
  EXPECT_NE(log.find("接收到获取传感器列表请求"), std::string::npos);
  EXPECT_NE(log.find("接收到获取数据请求: /api/data?sensor_id=7301"), std::string::npos);
  EXPECT_NE(log.find("成功获取到 1 条数据记录"), std::string::npos);
  EXPECT_NE(server.TcpDataLog().find("7301:1.5,-2.25,3.0"), std::string::npos);
  TestDb db;
  ASSERT_TRUE(db.connected());
  EXPECT_EQ(db.Query("SELECT x_value FROM sensor_data WHERE sensor_id = 7301").size(), 1u);
}

// The reader of standard output stops reading without going away (a hung
// journal, a terminal paused with Ctrl-S): devices are answered and stored at
// once all the same, the API answers, the files get every line, and the lines
// standard output could not take are counted.
TEST(FaultStdoutGone, AStoppedReaderOfStandardOutputHoldsUpNoDevice) {
  constexpr int kReadings = 8000;  // some 9 MB of log lines, more than the queue holds
  ServerProcess::Options options;
  options.stdoutPipe = true;
  ServerProcess server(options);
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));
  ASSERT_TRUE(WaitUntil([&] { return server.ReadStdoutPipe().find("TCP接口") != std::string::npos; }))
      << "no banner on standard output";
  // From here nobody reads: the pipe fills after some 64 KiB.
  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  const std::string pad(900, ' ');  // long raw chunks fill the pipe and the queue sooner
  for (int i = 0; i < kReadings; ++i) {
    ASSERT_TRUE(device.Send("7302:" + std::to_string(i) + ".000,0.000,0.000\n" + pad));
    ASSERT_EQ(device.Read(3, 10s), "OK\n") << "reading " << i << " not answered";
  }
  const HttpReply sensors = HttpGet(10001, "/api/sensors");
  EXPECT_EQ(sensors.status, 200);
  device.Close();
  TestDb db;
  ASSERT_TRUE(db.connected());
  EXPECT_EQ(db.Query("SELECT id FROM sensor_data WHERE sensor_id = 7302").size(),
            static_cast<size_t>(kReadings));
  ASSERT_TRUE(WaitUntil([&] {
    return server.TcpDataLog().find("7302:" + std::to_string(kReadings - 1) + ".000") !=
           std::string::npos;
  }));
  const std::string metricsPage = HttpGet(10001, "/metrics").body;
  const size_t at = metricsPage.find("\nvantrel_log_lines_dropped_total ");
  ASSERT_NE(at, std::string::npos) << metricsPage;
  EXPECT_GT(std::stod(metricsPage.substr(at + 33)), 0) << metricsPage.substr(at, 60);
  EXPECT_TRUE(server.running());
}
