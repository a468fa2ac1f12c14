// Settings, alarms and webhooks through the real server: a token file, a
// webhook receiver on loopback, readings over the device port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "webhook_receiver.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

constexpr int kHttpPort = 10001;
constexpr int kDevicePort = 10002;
// Distinctive enough that finding it in the server's log can only mean the token leaked.
const std::string kToken = "e2e-token-7f3a";

// Builds the request by hand so that an empty token leaves out the Authorization header
// altogether, which the server answers differently from a wrong token. Content-Length is the size
// in bytes, as HTTP requires, so Chinese text in the body is counted correctly.
HttpReply Send(const std::string& method, const std::string& target, const std::string& body,
               const std::string& token) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  return HttpRaw(kHttpPort, req);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The tests share one real database, so the tables are emptied first; leftover rows would upset
// the counts and the lists of active alarms.
class AlarmsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so nothing runs without a
    // database.
    ASSERT_TRUE(db_.connected());
    db_.Truncate();
    db_.Exec("TRUNCATE TABLE sensor_settings");
    db_.Exec("TRUNCATE TABLE alarm_events");
  }
  TestDb db_;
};

TEST_F(AlarmsEndToEnd, ARedSpikeIsStoredListedNotifiedAndAcknowledged) {
  // Declared before the server so that it is destroyed after it and can take deliveries for as
  // long as the server runs.
  WebhookReceiver receiver({500, 200});  // the first delivery is retried
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The file ends in a line feed, yet the bare token is accepted below, so the server has to strip
  // it.
  std::ofstream(std::string(dir) + "/token") << kToken << "\n";
  ServerProcess::Options options;
  options.workDir = dir;
  options.env["VANTREL_ALERT_WEBHOOKS"] = receiver.url("/alerts");
  options.env["VANTREL_ADMIN_TOKEN_FILE"] = std::string(dir) + "/token";
  ServerProcess s(options);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr() << s.Stdout();

  const std::string settings =
      R"({"name":"北坡 1号","unit":"mm","baseline":{"x":0,"y":0,"z":0},"amber":0.2,"red":0.35})";
  // No credentials give 401, wrong ones 403.
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", settings, "").status, 401);
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", settings, "wrong").status, 403);
  HttpReply put = Send("PUT", "/api/sensor-settings/7", settings, kToken);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_THAT(HttpGet(kHttpPort, "/api/sensor-settings").body,
              HasSubstr(R"("sensor_id":7,"name":"北坡 1号")"));

  TcpClient device;
  ASSERT_TRUE(device.Connect(kDevicePort));
  // The first reading is 0.010 from the baseline, below amber. The second is 0.5 away, above red
  // at 0.35, so the state goes from normal straight to red without an amber event. Waiting for
  // each OK keeps the two in order.
  for (const char* reading : {"7:0.010,0.000,0.000\n", "7:0.000,-0.500,0.000\n"}) {
    ASSERT_TRUE(device.Send(reading));
    ASSERT_EQ(device.Read(3), "OK\n");
  }
  std::string active;
  // The OK does not promise that the alarm is visible yet, so the list is polled.
  ASSERT_TRUE(WaitUntil([&] {
    active = HttpGet(kHttpPort, "/api/alarms?active=1").body;
    return active.find("\"state\":\"red\"") != std::string::npos;
  })) << active;
  EXPECT_THAT(active, HasSubstr(R"([{"sensor_id":7,"state":"red",)"));
  EXPECT_THAT(active, HasSubstr(R"("from":"normal","to":"red","change":0.5,)"));

  ASSERT_TRUE(receiver.WaitFor(2));
  const auto hooks = receiver.requests();
  // The retry must repeat the same body, so a receiver can recognise the event.
  EXPECT_EQ(hooks[0].body, hooks[1].body);
  EXPECT_EQ(hooks[1].requestLine, "POST /alerts HTTP/1.1");
  EXPECT_THAT(hooks[1].body, HasSubstr(R"("to":"red")"));
  EXPECT_THAT(hooks[1].body, HasSubstr(R"("sensor":{"sensor_id":7,"name":"北坡 1号")"));

  // Back to normal: the spike stays in the history.
  ASSERT_TRUE(device.Send("7:0.001,0.002,0.000\n"));
  ASSERT_EQ(device.Read(3), "OK\n");
  // The last reading is about 0.002 from the baseline, which ends the alarm.
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(kHttpPort, "/api/alarms?active=1").body == "[]\n"; }));
  const std::string history = HttpGet(kHttpPort, "/api/alarms").body;
  EXPECT_EQ(Count(history, "\"id\":"), 2u) << history;
  // The return to normal comes first in the text: the history lists the newest event first.
  EXPECT_LT(history.find(R"("from":"red","to":"normal")"),
            history.find(R"("from":"normal","to":"red")"));

  // With the newest first, the last id in the text belongs to the oldest event, the change to red.
  // Adding 6 skips {"id": and the number ends at the next comma.
  const std::string idText = history.substr(history.rfind("{\"id\":") + 6);
  const std::string eventID = idText.substr(0, idText.find(','));
  HttpReply ack = Send("POST", "/api/alarms/" + eventID + "/ack", R"({"by":"王工"})", kToken);
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_THAT(ack.body, HasSubstr(R"("acked_by":"王工")"));

  // The figures count both changes and the webhook's retry and deliveries.
  ASSERT_TRUE(receiver.WaitFor(3));
  std::string figures;
  EXPECT_TRUE(WaitUntil([&] {
    figures = HttpGet(kHttpPort, "/metrics").body;
    // The line feeds on both sides tie the match to a whole line, so a count of 20 would not pass
    // for 2.
    return figures.find("\nvantrel_webhook_deliveries_total 2\n") != std::string::npos;
  })) << figures;
  EXPECT_THAT(figures, HasSubstr("\nvantrel_alarm_events_total 2\n"));
  EXPECT_THAT(figures, HasSubstr("\nvantrel_webhook_retries_total 1\n"));
  EXPECT_THAT(figures, HasSubstr("\nvantrel_webhook_failures_total 0\n"));

  const std::string log = s.ServerLog();
  EXPECT_THAT(log, HasSubstr("传感器 7 报警状态变化: normal -> red, 变化量 0.500"));
  EXPECT_THAT(log, HasSubstr("报警通知发送失败 (http://127.0.0.1:" +
                             std::to_string(receiver.port()) + ", 第 1 次)"));
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // The log names the receiver by scheme, host and port only, since a webhook's path may itself be
  // a secret.
  EXPECT_EQ(log.find("/alerts"), std::string::npos);
}

// Every result is collected into a variable first and checked after the tables have their names
// back. A fatal assertion in between would leave them renamed and break the tests that follow.
TEST_F(AlarmsEndToEnd, WithoutTheTablesReadingsAreStoredAndTheRoutesAnswer503) {
  db_.Exec("RENAME TABLE sensor_settings TO sensor_settings_away, alarm_events TO alarm_events_away");
  ServerProcess s;
  const bool started = s.Start() && s.WaitReady();
  TcpClient device;
  // The chain stops at the first failure, so the device is not used when the server did not start.
  const bool connected = started && device.Connect(kDevicePort) &&
                         device.Send("7:1.000,0.000,0.000\n") && device.Read(3) == "OK\n";
  const HttpReply settings = HttpGet(kHttpPort, "/api/sensor-settings");
  const HttpReply put = Send("PUT", "/api/sensor-settings/7", "{}", "x");
  const int64_t rows = db_.CountRows();
  const std::string log = s.ServerLog();
  db_.Exec("RENAME TABLE sensor_settings_away TO sensor_settings, alarm_events_away TO alarm_events");
  ASSERT_TRUE(started) << s.Stderr() << s.Stdout();
  EXPECT_TRUE(connected);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(settings.status, 503);
  EXPECT_EQ(put.status, 403);  // no token configured: read-only, before anything else
  // Several requests and a reading meet the missing tables, but the log may say so only once.
  EXPECT_EQ(Count(log, "传感器设置和报警不可用"), 1u) << log;
}

}  // namespace

namespace {

TEST_F(AlarmsEndToEnd, AReadingSpooledWhileTheTableIsAwayIsEvaluatedWhenReplayed) {
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::ofstream(std::string(dir) + "/token") << kToken << "\n";
  ServerProcess::Options options;
  options.workDir = dir;
  options.env["VANTREL_ADMIN_TOKEN_FILE"] = std::string(dir) + "/token";
  ServerProcess s(options);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr() << s.Stdout();
  ASSERT_EQ(Send("PUT", "/api/sensor-settings/8", R"({"baseline":{"x":0,"y":0,"z":0},"red":0.3})",
                 kToken)
                .status,
            200);

  // With the table gone the insert fails, so the reading has to be spooled; the device still gets
  // its OK. No fatal assertion may come before the table is renamed back.
  db_.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  TcpClient device;
  const bool answered =
      device.Connect(kDevicePort) && device.Send("8:0.000,0.000,0.400\n") && device.Read(3) == "OK\n";
  const bool spooled = WaitUntil([&] { return s.ServerLog().find("读数已暂存") != std::string::npos; });
  db_.Exec("RENAME TABLE sensor_data_away TO sensor_data");
  ASSERT_TRUE(answered);
  ASSERT_TRUE(spooled) << s.ServerLog();

  std::string active;
  // The alarm can only appear once the spool is replayed, hence the longer wait.
  ASSERT_TRUE(WaitUntil([&] {
    active = HttpGet(kHttpPort, "/api/alarms?active=1").body;
    return active.find("\"state\":\"red\"") != std::string::npos;
  }, 20s)) << active << s.ServerLog();
  EXPECT_THAT(active, HasSubstr(R"("sensor_id":8,"state":"red",)"));
  // The event of a replayed reading carries no reading id, and a single reading gives no rate.
  EXPECT_THAT(active, HasSubstr(R"("change":0.4,"rate_per_day":null,"reading_id":null,)"));
  // The event carries the reading's own time: the replayed row's timestamp.
  const auto row = db_.Query("SELECT timestamp FROM sensor_data WHERE sensor_id = 8");
  const auto event = db_.Query("SELECT timestamp FROM alarm_events WHERE sensor_id = 8");
  ASSERT_EQ(row.size(), 1u);
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0][0], row[0][0]);
}

}  // namespace
