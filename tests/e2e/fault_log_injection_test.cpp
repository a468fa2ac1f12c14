// HTTP clients that put line breaks and terminal escapes into the values the
// server logs (query parameters, the request target, the page path), to forge
// log lines. Proves: each such value is written escaped, so every line of the
// server log is a line the server wrote, with its own header; and a device's
// raw chunk still reaches the TCP data log verbatim.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fault_support.h"
#include "test_support.h"

TEST(FaultLogInjection, ClientValuesCannotForgeLogLines) {
  ServerProcess server;
  ASSERT_NO_FATAL_FAILURE(fault_test::StartOnEmptyTable(server));
  const std::string forged = "%0A2026/01/01%2000:00:00%20main.cpp:1:%20forged";
  struct Row {
    std::string target;
    int status;
    std::string logged;  // the escaped text the log line must hold
  };
  const Row rows[] = {
      {"/api/data?sensor_id=1" + forged, 400,
       "错误: 无效的传感器ID: 1\\n2026/01/01 00:00:00 main.cpp:1: forged\n"},
      {"/api/data?limit=%0D" + forged, 400, "错误: 无效的记录数限制: \\r\\n2026/01/01"},
      {"/api/data?start_date=%1B%5B2J" + forged, 400, "错误: 无效的开始日期: \\x1b[2J\\n2026"},
      {"/api/data?end_date=2026-01-01T10:00" + forged, 400, "错误: 无效的结束日期: 2026-01-01T10:00\\n"},
      {"/page" + forged, 200, "接收到主页请求: /page\\n2026/01/01 00:00:00 main.cpp:1: forged\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(HttpGet(10001, row.target).status, row.status) << row.target;
  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  ASSERT_TRUE(device.Send("7401:1.0,2.0,3.0\nsecond line\x1b[0m\n"));
  EXPECT_EQ(device.Read(3), "OK\n");

  ASSERT_TRUE(WaitUntil([&] { return server.ServerLog().find(rows[4].logged) != std::string::npos; }))
      << server.ServerLog();
  const std::string log = server.ServerLog();
  for (const Row& row : rows) EXPECT_NE(log.find(row.logged), std::string::npos) << row.logged;
  const std::regex header("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [a-z_]+\\.cpp:[0-9]+: .*");
  size_t lines = 0;
  for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = log.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, header)) << "a line the server did not write: " << line;
    EXPECT_EQ(line.find("\x1b"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_GT(lines, 5u);
  ASSERT_TRUE(WaitUntil([&] { return server.TcpDataLog().find("\x1b[0m\n") != std::string::npos; }));
  EXPECT_NE(server.TcpDataLog().find("7401:1.0,2.0,3.0\nsecond line\x1b[0m\n"), std::string::npos);
}
