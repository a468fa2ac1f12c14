// The real binary across a real local midnight: libfaketime sets the wall clock
// a few seconds before midnight and leaves the monotonic clock alone, so the
// rotation task's steady sleep ends at the faked midnight. One device
// connection stays open across it; its chunks land in the file of their day.
#include <glob.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Returns the first match under the per-architecture library folders, or an empty string when
// there is none, which the test turns into a failure. The zeroed glob_t lets globfree run on
// either outcome.
std::string FakeTimeLibrary() {
  glob_t g{};
  std::string path;
  if (glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
    path = g.gl_pathv[0];
  globfree(&g);
  return path;
}

// Counts matches that do not overlap, because each search resumes after the previous match: "aa"
// occurs once in "aaa". The searched text must not be empty, or the position would never advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Without a line break, find gives npos and the whole text comes back; empty text stays empty.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// "2027-03-01" as log lines print it: "2027/03/01".
std::string SlashDate(std::string date) { return date.replace(4, 1, "/").replace(7, 1, "/"); }

TEST(RotationAtMidnight, RealBinaryOpensTheNextDaysFilesAtLocalMidnight) {
  struct Row {
    const char* zone;
    const char* start;  // local wall-clock time at process start
    const char* oldDate;
    const char* newDate;
    const char* what;
  };
  // Both starts leave eight seconds for startup and the first exchange. 2027 is no leap year, so
  // February 28 must roll over to March 1. In Berlin the clocks go back on October 31, so 24 hours
  // after that day's first midnight is only 23:00, an hour short of the next one.
  const Row rows[] = {
      {"UTC", "2027-02-28 23:59:52", "2027-02-28", "2027-03-01", "end of February, no DST"},
      {"Europe/Berlin", "2027-10-31 23:59:52", "2027-10-31", "2027-11-01", "end of the 25-hour day"},
  };
  const std::string library = FakeTimeLibrary();
  ASSERT_FALSE(library.empty()) << "libfaketime is missing (Debian package faketime)";

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " " + row.start + ": " + row.what);
    ServerProcess::Options options;
    // mkdtemp writes the final name into this array, so it must be writable and is passed on only
    // after the call.
    char dir[] = "/tmp/vantrel-rotation-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    options.workDir = dir;
    // The leading "@" makes the faked clock run on from the start time; a plain date would freeze
    // it and midnight would never come.
    options.env = {{"LD_PRELOAD", library},
                   {"FAKETIME", std::string("@") + row.start},
                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                   {"TZ", row.zone}};
    ServerProcess server(options);
    ASSERT_TRUE(server.Start());
    // Only the device port matters here.
    ASSERT_TRUE(WaitUntil([&] { return PortOpen(10002) || !server.running(); }, 20s) && server.running())
        << server.Stdout() << server.Stderr();

    const std::string oldServerLog = "logs/server_" + std::string(row.oldDate) + ".log";
    const std::string oldTcpLog = "logs/tcp_data_" + std::string(row.oldDate) + ".log";
    const std::string newServerLog = "logs/server_" + std::string(row.newDate) + ".log";
    const std::string newTcpLog = "logs/tcp_data_" + std::string(row.newDate) + ".log";

    TcpClient device;
    ASSERT_TRUE(device.Connect(10002));
    ASSERT_TRUE(device.Send("rotation-e2e before midnight\n"));
    // Reading the answer here proves the server took the chunk before the wait for midnight
    // begins.
    ASSERT_EQ(device.Read(3), "OK\n");

    // Text in the new day's server log is the sign of the rotation. A server that died also ends
    // the wait, so running() is checked again afterwards.
    ASSERT_TRUE(WaitUntil([&] { return !server.ReadWorkFile(newServerLog).empty() || !server.running(); }, 30s))
        << "no rotation within 30 s in " << server.workDir() << "\n"
        << server.Stdout() << server.Stderr();
    ASSERT_TRUE(server.running()) << server.Stdout() << server.Stderr();
    ASSERT_TRUE(device.Send("rotation-e2e after midnight\n"));
    ASSERT_EQ(device.Read(3), "OK\n");
    ASSERT_TRUE(WaitUntil([&] { return server.ReadWorkFile(newTcpLog).find("after midnight") != std::string::npos; }))
        << server.Stdout();
    EXPECT_TRUE(server.running());

    const std::string oldServer = server.ReadWorkFile(oldServerLog);
    const std::string newServer = server.ReadWorkFile(newServerLog);
    const std::string oldTcp = server.ReadWorkFile(oldTcpLog);
    const std::string newTcp = server.ReadWorkFile(newTcpLog);
    // The rotation announces itself in the old file before switching, so the new file must hold no
    // such line.
    EXPECT_EQ(Count(oldServer, "开始日志轮转...\n"), 1u) << oldServer;
    // Nothing else logs at that moment, so the rotation line is the last one.
    EXPECT_TRUE(oldServer.ends_with(": 开始日志轮转...\n")) << oldServer;
    EXPECT_NE(oldServer.find("日志系统初始化完成\n"), std::string::npos);
    EXPECT_EQ(Count(newServer, "开始日志轮转...\n"), 0u);
    // rfind from position 0 tests for a prefix; "00:00:0" accepts seconds 00 to 09.
    EXPECT_EQ(FirstLine(newServer).rfind(SlashDate(row.newDate) + " 00:00:0", 0), 0u)
        << "the rotation comes at midnight: " << newServer;
    EXPECT_NE(FirstLine(newServer).find("日志系统初始化完成"), std::string::npos) << newServer;
    EXPECT_NE(oldTcp.find("接收到原始数据: rotation-e2e before midnight\n"), std::string::npos) << oldTcp;
    EXPECT_EQ(oldTcp.find("after midnight"), std::string::npos);
    EXPECT_NE(newTcp.find("接收到原始数据: rotation-e2e after midnight\n"), std::string::npos) << newTcp;
    EXPECT_EQ(newTcp.find("before midnight"), std::string::npos);
    const std::string out = server.Stdout();
    EXPECT_EQ(out.find("日志轮转失败"), std::string::npos) << out;
    EXPECT_EQ(Count(out, "开始日志轮转...\n"), 1u) << out;
    device.Close();
    // The process must be gone before the next row starts a server on the same port.
    server.Signal(SIGKILL);
    server.Wait();
    // HasFailure covers the whole test, so a failure in the first row keeps the second row's
    // folder too.
    if (!HasFailure()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);  // kept for a look when the row failed
    }
  }
}

}  // namespace
