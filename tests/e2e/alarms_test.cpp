// Settings, alarms and webhooks through the real server: a token file, a
// webhook receiver on loopback, readings over the device port, the webhook
// settings read again on SIGHUP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli.h"
#include "test_support.h"
#include "webhook.h"
#include "webhook_receiver.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The tests hand the server no port numbers, so these two must be the ports it listens on. They
// are fixed, which means two of these servers cannot run side by side.
constexpr int kHttpPort = 10001;
constexpr int kDevicePort = 10002;
// The log checks search for this exact text, so it has to be something that would not turn up in a
// log line by chance.
const std::string kToken = "e2e-token-7f3a";
// Sensor 7 from a zero baseline: amber from a change of 0.2, red from 0.35.
const std::string kSensor7Levels =
    R"({"name":"北坡 7","baseline":{"x":0,"y":0,"z":0},"amber":0.2,"red":0.35})";

// Builds the request by hand and passes it to HttpRaw. An empty token leaves the Authorization
// header out altogether, which is how a test gets the answer for a missing token (401) rather than
// for a wrong one (403).
HttpReply Send(const std::string& method, const std::string& target, const std::string& body,
               const std::string& token) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  // size() counts bytes, as Content-Length must. The Chinese names take three bytes a character in
  // UTF-8, so a count of characters would cut the body short.
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
  return HttpRaw(kHttpPort, req);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The parts searched for here cannot overlap themselves, so for them the result is
// the plain number of occurrences.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A server in `dir` with the admin token file dir/token and the webhook
// secret file dir/secret.
ServerProcess::Options TokenAndSecretIn(const std::string& dir) {
  // This only sets paths and writes nothing. Both callers write the token and secret files before
  // they start the server.
  ServerProcess::Options options;
  options.workDir = dir;
  options.env["VANTREL_ALERT_WEBHOOK_SECRET_FILE"] = dir + "/secret";
  options.env["VANTREL_ADMIN_TOKEN_FILE"] = dir + "/token";
  return options;
}

// Each test gets a fresh fixture object, starts from emptied tables and runs its own server. The
// tests drive that server through its HTTP and device ports, and use db_ to prepare or inspect the
// tables behind its back.
class AlarmsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.connected());
    db_.Truncate();
    db_.Exec("TRUNCATE TABLE sensor_settings");
    db_.Exec("TRUNCATE TABLE alarm_events");
    db_.Exec("TRUNCATE TABLE alarm_lease");
    // TRUNCATE also restarts the id counter, so the first settings change of a test has id 1. The
    // webhook order test relies on this when it expects id 3 for its third change.
    db_.Exec("TRUNCATE TABLE settings_changes");
  }
  // The tests after these start servers of their own: no settings are left
  // for them to judge.
  void TearDown() override {
    db_.Exec("TRUNCATE TABLE sensor_settings");
    db_.Exec("TRUNCATE TABLE alarm_events");
    db_.Exec("TRUNCATE TABLE alarm_lease");
  }
  TestDb db_;
};

// Follows one spike through the whole chain: settings are written, a reading crosses the red
// level, the state turns red, the webhook is retried, the sensor returns to normal and the red
// event is acknowledged. The metrics and the log are checked last, when all the counts are final.
TEST_F(AlarmsEndToEnd, ARedSpikeIsStoredListedNotifiedAndAcknowledged) {
  WebhookReceiver receiver({500, 200});  // the first delivery is retried
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server starts. The newline is not part of the token: the requests send kToken without it and
  // are accepted.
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
  // Three cases in turn: no token gives 401, an unknown one 403, the right one 200. The refused
  // requests come first, so the settings found afterwards are those of the accepted request.
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", settings, "").status, 401);
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", settings, "wrong").status, 403);
  HttpReply put = Send("PUT", "/api/sensor-settings/7", settings, kToken);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_THAT(HttpGet(kHttpPort, "/api/sensor-settings").body,
              HasSubstr(R"("sensor_id":7,"name":"北坡 1号")"));

  TcpClient device;
  ASSERT_TRUE(device.Connect(kDevicePort));
  // The first reading changes by 0.010, below amber at 0.2. The second changes by -0.5 on Y, whose
  // size is past red at 0.35. Waiting for each OK before sending on keeps the two in order.
  for (const char* reading : {"7:0.010,0.000,0.000\n", "7:0.000,-0.500,0.000\n"}) {
    ASSERT_TRUE(device.Send(reading));
    ASSERT_EQ(device.Read(3), "OK\n");
  }
  std::string active;
  // The device's OK does not promise that the new state can already be seen over HTTP, so the list
  // is polled. The last answer is kept in `active` for the checks below and for the failure
  // message.
  ASSERT_TRUE(WaitUntil([&] {
    active = HttpGet(kHttpPort, "/api/alarms?active=1").body;
    return active.find("\"state\":\"red\"") != std::string::npos;
  })) << active;
  // The opening bracket in the pattern makes sensor 7 the first entry. The event goes straight
  // from normal to red, with no amber step between, because a single reading passed both levels.
  EXPECT_THAT(active, HasSubstr(R"([{"sensor_id":7,"state":"red",)"));
  EXPECT_THAT(active, HasSubstr(R"("from":"normal","to":"red","change":0.5,)"));

  ASSERT_TRUE(receiver.WaitFor(2));
  const auto hooks = receiver.requests();
  // The retry must carry the same body as the attempt that got the 500, so that a receiver can
  // tell it is the same event.
  EXPECT_EQ(hooks[0].body, hooks[1].body);
  EXPECT_EQ(hooks[1].requestLine, "POST /alerts HTTP/1.1");
  EXPECT_THAT(hooks[1].body, HasSubstr(R"("to":"red")"));
  EXPECT_THAT(hooks[1].body, HasSubstr(R"("sensor":{"sensor_id":7,"name":"北坡 1号")"));

  // Back to normal: the spike stays in the history.
  ASSERT_TRUE(device.Send("7:0.001,0.002,0.000\n"));
  ASSERT_EQ(device.Read(3), "OK\n");
  ASSERT_TRUE(WaitUntil([&] { return HttpGet(kHttpPort, "/api/alarms?active=1").body == "[]\n"; }));
  const std::string history = HttpGet(kHttpPort, "/api/alarms").body;
  // Two changes of state, to red and back, make two events. The first reading stayed normal and
  // added none.
  EXPECT_EQ(Count(history, "\"id\":"), 2u) << history;
  EXPECT_LT(history.find(R"("from":"red","to":"normal")"),
            history.find(R"("from":"normal","to":"red")"));

  // The history is newest first, so the last object is the oldest event, the change to red. The 6
  // skips the characters of {"id": and the id then runs up to the next comma.
  const std::string idText = history.substr(history.rfind("{\"id\":") + 6);
  const std::string eventID = idText.substr(0, idText.find(','));
  HttpReply ack = Send("POST", "/api/alarms/" + eventID + "/ack", R"({"by":"王工"})", kToken);
  ASSERT_EQ(ack.status, 200) << ack.body;
  // A bare token is named admin; the old body's text is the comment.
  EXPECT_THAT(ack.body, HasSubstr(R"("acked_by":"admin")"));
  EXPECT_THAT(ack.body, HasSubstr(R"("comment":"王工")"));

  // The figures count both changes and the webhook's retry and deliveries.
  ASSERT_TRUE(receiver.WaitFor(3));
  std::string figures;
  EXPECT_TRUE(WaitUntil([&] {
    figures = HttpGet(kHttpPort, "/metrics").body;
    // The newlines on both sides make this match a whole line, so a value such as 20 or a longer
    // metric name cannot pass for it. Three requests arrived but only two count as deliveries: the
    // one answered with 500 is counted as a retry.
    return figures.find("\nvantrel_webhook_deliveries_total 2\n") != std::string::npos;
  })) << figures;
  EXPECT_THAT(figures, HasSubstr("\nvantrel_alarm_events_total 2\n"));
  EXPECT_THAT(figures, HasSubstr("\nvantrel_webhook_retries_total 1\n"));
  EXPECT_THAT(figures, HasSubstr("\nvantrel_webhook_failures_total 0\n"));

  const std::string log = s.ServerLog();
  EXPECT_THAT(log, HasSubstr("传感器 7 报警状态变化: normal -> red, 变化量 0.500"));
  EXPECT_THAT(log, HasSubstr("报警通知发送失败 (http://127.0.0.1:" +
                             std::to_string(receiver.port()) + ", 第 1 次)"));
  // The log may name the receiver's host and port, as the line above expects, but neither the
  // token nor the path of the webhook URL.
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find("/alerts"), std::string::npos);
}

// The results are gathered into variables first and judged only after the tables have their names
// back. A failing ASSERT returns from the test at once, and would leave the tables renamed for
// TearDown and for the tests that follow.
TEST_F(AlarmsEndToEnd, WithoutTheTablesReadingsAreStoredAndTheRoutesAnswer503) {
  db_.Exec("RENAME TABLE sensor_settings TO sensor_settings_away, alarm_events TO alarm_events_away");
  ServerProcess s;
  // The && chains here and below stop at the first step that fails, so no device connects to a
  // server that never became ready.
  const bool started = s.Start() && s.WaitReady();
  TcpClient device;
  const bool connected = started && device.Connect(kDevicePort) &&
                         device.Send("7:1.000,0.000,0.000\n") && device.Read(3) == "OK\n";
  const HttpReply settings = HttpGet(kHttpPort, "/api/sensor-settings");
  const HttpReply put = Send("PUT", "/api/sensor-settings/7", "{}", "x");
  const int64_t rows = db_.CountRows();
  const std::string log = s.ServerLog();
  db_.Exec("RENAME TABLE sensor_settings_away TO sensor_settings, alarm_events_away TO alarm_events");
  ASSERT_TRUE(started) << s.Stderr() << s.Stdout();
  EXPECT_TRUE(connected);
  // The reading is stored although it cannot be judged: missing alarm tables must not cost any
  // data.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(settings.status, 503);
  EXPECT_EQ(put.status, 403);  // no token configured: read-only, before anything else
  // The notice is expected once for the whole run, not once for each request or reading that needs
  // the tables.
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
  // Only a red level is set, with no name and no amber. The reading of 0.4 on Z below is past 0.3
  // and turns the sensor red.
  ASSERT_EQ(Send("PUT", "/api/sensor-settings/8", R"({"baseline":{"x":0,"y":0,"z":0},"red":0.3})",
                 kToken)
                .status,
            200);

  // With the table renamed, storing a reading fails while the database itself still answers. As
  // above, nothing is asserted until the table is back.
  db_.Exec("RENAME TABLE sensor_data TO sensor_data_away");
  TcpClient device;
  const bool answered =
      device.Connect(kDevicePort) && device.Send("8:0.000,0.000,0.400\n") && device.Read(3) == "OK\n";
  // The table may return only after the log says the reading was spooled. Renamed back earlier, it
  // could take the reading directly, and the replay would go untested.
  const bool spooled = WaitUntil([&] { return s.ServerLog().find("读数已暂存") != std::string::npos; });
  db_.Exec("RENAME TABLE sensor_data_away TO sensor_data");
  ASSERT_TRUE(answered);
  ASSERT_TRUE(spooled) << s.ServerLog();

  std::string active;
  // The red state can only appear once the spooled reading has been replayed, so this wait is
  // given 20 seconds.
  ASSERT_TRUE(WaitUntil([&] {
    active = HttpGet(kHttpPort, "/api/alarms?active=1").body;
    return active.find("\"state\":\"red\"") != std::string::npos;
  }, 20s)) << active << s.ServerLog();
  EXPECT_THAT(active, HasSubstr(R"("sensor_id":8,"state":"red",)"));
  // An event from a replayed reading has no reading id to point to, and a single reading gives no
  // rate, so both are null.
  EXPECT_THAT(active, HasSubstr(R"("change":0.4,"rate_per_day":null,"reading_id":null,)"));
  // The event carries the reading's own time: the replayed row's timestamp.
  const auto row = db_.Query("SELECT timestamp FROM sensor_data WHERE sensor_id = 8");
  const auto event = db_.Query("SELECT timestamp FROM alarm_events WHERE sensor_id = 8");
  ASSERT_EQ(row.size(), 1u);
  ASSERT_EQ(event.size(), 1u);
  // Both times come from the database as text and must be equal, so an event stamped with the time
  // of the replay would fail here.
  EXPECT_EQ(event[0][0], row[0][0]);
}

}  // namespace

namespace {

// The value of `member` (a number or a quoted text, quotes kept) in the
// object of `sensor` in a /api/sensor-states answer.
std::string StateMember(const std::string& states, int sensor, const std::string& member) {
  // The comma after the number keeps sensor 10 from matching sensor 102.
  const size_t at = states.find("{\"sensor_id\":" + std::to_string(sensor) + ",");
  if (at == std::string::npos) return "";
  // The "muted" member marks where the search must stop. A member found beyond it belongs to
  // another sensor or is out of reach of this helper, and the result is an empty string, as it is
  // for an unknown sensor.
  const size_t end = states.find("\"muted\":", at);
  const size_t m = states.find("\"" + member + "\":", at);
  if (m == std::string::npos || m > end) return "";
  // The 3 stands for the two quotes and the colon: for `state`, 5 + 3 = 8 characters lead up to
  // the value.
  const size_t v = m + member.size() + 3;
  size_t stop = v;
  // Depth counts open braces, so a nested object such as {"x":0.002,"y":0.412,"z":0} is returned
  // whole. At depth 0 a comma or a closing brace ends the value. Quotes are not looked at, so this
  // suits texts without commas or braces.
  int depth = 0;
  while (stop < states.size()) {
    const char c = states[stop];
    if (c == '{') ++depth;
    if (c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++stop;
  }
  return states.substr(v, stop - v);
}

TEST_F(AlarmsEndToEnd, AStoredHistoryGivesSinceRateAndAxisAtStartUp) {
  // Sensor 102 creeps on X (about 0.13 a day for 30 hours, a reading every
  // ten minutes, rate level 0.05); 203 stepped on Y 100 minutes ago; 304
  // fell silent two hours ago.
  db_.Exec("INSERT INTO sensor_settings (sensor_id, name, baseline_x, baseline_y, baseline_z, "
           "amber, red, rate_per_day) VALUES (102, '北坡 102', 0, 0, 0, 5, 10, 0.05), "
           "(203, '北坡 203', 0, 0, 0, 0.2, 0.35, NULL), (304, '北坡 304', 0, 0, 0, 0.2, 0.35, NULL)");
  std::string rows;
  // Adds one row to a single INSERT, with x and y in thousandths: 412 is read back as 0.412. As
  // all rows share one statement, NOW() is the same for each and the spacing between them is
  // exact.
  const auto add = [&rows](int sensor, int64_t x, int64_t y, int64_t minutesAgo) {
    if (!rows.empty()) rows += ",";
    rows += "(" + std::to_string(sensor) + "," + std::to_string(x) + "," + std::to_string(y) +
            ",0,NOW() - INTERVAL " + std::to_string(minutesAgo * 60) + " SECOND)";
  };
  // X grows by 130 thousandths per 1440 minutes and ends at 1800 * 130 / 1440 = 162 after integer
  // division, or 0.162. That is far below amber at 5, so only the rate level of 0.05 can raise
  // this sensor.
  for (int64_t m = 30 * 60; m >= 0; m -= 10) add(102, (30 * 60 - m) * 130 / (24 * 60), 0, m);
  // Y is 412 in the eleven rows from 100 minutes ago until now and 1 in the rows before. The last
  // change of 0.412 is past red at 0.35.
  for (int64_t m = 600; m >= 0; m -= 10) add(203, 2, m <= 100 ? 412 : 1, m);
  for (int64_t m = 600; m >= 120; m -= 10) add(304, 0, 0, m);
  db_.Exec("INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp) VALUES " + rows);
  // The expected times are read back from the database, whose NOW() set them, and formatted as the
  // server prints them. The test's own clock plays no part.
  const auto step = db_.Query(
      "SELECT DATE_FORMAT(MIN(timestamp), '%Y-%m-%dT%H:%i:%sZ') FROM sensor_data "
      "WHERE sensor_id = 203 AND y_value = 412");
  const auto silent = db_.Query(
      "SELECT DATE_FORMAT(MAX(timestamp), '%Y-%m-%dT%H:%i:%sZ') FROM sensor_data WHERE sensor_id = 304");
  ASSERT_EQ(step.size(), 1u);
  ASSERT_EQ(silent.size(), 1u);

  ServerProcess s;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr() << s.Stdout();
  std::string states;
  // The judgement of the stored history runs beside the ports, a few
  // sensors at a time: wait until each of the three has been judged.
  ASSERT_TRUE(WaitUntil([&] {
    states = HttpGet(kHttpPort, "/api/sensor-states").body;
    // A sensor not yet in the answer gives an empty string and one not yet judged gives null.
    // Either means waiting longer.
    for (int sensor : {102, 203, 304}) {
      const std::string last = StateMember(states, sensor, "last_reading_at");
      if (last.empty() || last == "null") return false;
    }
    return StateMember(states, 304, "state") == "\"no_data\"";
  }, 20s)) << states << s.ServerLog();
  EXPECT_EQ(StateMember(states, 102, "state"), "\"rate\"") << states;
  const std::string rate = StateMember(states, 102, "rate_per_day");
  // std::stod throws on an empty string or on null, so both are ruled out first.
  ASSERT_FALSE(rate.empty() || rate == "null") << states;
  EXPECT_NEAR(std::stod(rate), 0.13, 0.01);
  EXPECT_EQ(StateMember(states, 102, "axis"), "\"x\"");
  EXPECT_EQ(StateMember(states, 203, "state"), "\"red\"");
  // The state dates from the first stored reading past the level, 100 minutes ago, and not from
  // the start of the server.
  EXPECT_EQ(StateMember(states, 203, "since"), "\"" + *step[0][0] + "\"");
  EXPECT_EQ(StateMember(states, 203, "axis"), "\"y\"");
  EXPECT_EQ(StateMember(states, 203, "changes"), R"({"x":0.002,"y":0.412,"z":0})");
  EXPECT_EQ(StateMember(states, 304, "no_data"), "true");
  // A silent sensor counts as such from its last reading, not from the moment its silence was
  // noticed.
  EXPECT_EQ(StateMember(states, 304, "since"), "\"" + *silent[0][0] + "\"");

  // One event per sensor for what was found, none for the past.
  std::string active;
  ASSERT_TRUE(WaitUntil([&] {
    active = HttpGet(kHttpPort, "/api/alarms?active=1").body;
    return Count(active, "\"sensor_id\":") >= 6;  // three sensors, each with its event
  })) << active;
  EXPECT_THAT(active, HasSubstr(R"({"sensor_id":203,"state":"red","since":")" + *step[0][0] + "\""));
  EXPECT_THAT(active, HasSubstr(R"({"sensor_id":304,"state":"no_data",)"));
  EXPECT_EQ(Count(HttpGet(kHttpPort, "/api/alarms").body, "\"id\":"), 3u);
  EXPECT_THAT(s.ServerLog(), HasSubstr("报警状态已由历史读数判定: 3 个传感器"));
}

TEST_F(AlarmsEndToEnd, WebhooksGoInOrderPerSensorSignedWithTheSecret) {
  WebhookReceiver receiver({500, 200});  // the first delivery fails once
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // Each line is a name, a colon and a token. The name is what the settings history shows as the
  // author, while requests send the token alone.
  std::ofstream(std::string(dir) + "/token") << "ops:" << kToken << "\nlab:other-token\n";
  std::ofstream(std::string(dir) + "/secret") << "hook-secret\n";
  ServerProcess::Options options = TokenAndSecretIn(dir);
  options.env["VANTREL_ALERT_WEBHOOKS"] = receiver.url("/alerts");
  ServerProcess s(options);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr() << s.Stdout();
  ASSERT_EQ(Send("PUT", "/api/sensor-settings/7", kSensor7Levels, kToken).status, 200);
  // The second change, made with lab's token, raises red from 0.35 to 0.4. The reading of 0.5
  // below is past either level, so this only serves the history checked further down.
  ASSERT_EQ(Send("PUT", "/api/sensor-settings/7",
                 R"({"name":"北坡 7","baseline":{"x":0,"y":0,"z":0},"amber":0.2,"red":0.4})",
                 "other-token")
                .status,
            200);

  // Red, then normal at once: the normal event waits for the red one's retry.
  TcpClient device;
  ASSERT_TRUE(device.Connect(kDevicePort));
  for (const char* reading : {"7:0.000,0.500,0.000\n", "7:0.000,0.001,0.000\n"}) {
    ASSERT_TRUE(device.Send(reading));
    ASSERT_EQ(device.Read(3), "OK\n");
  }
  ASSERT_TRUE(receiver.WaitFor(3)) << s.ServerLog();
  const auto hooks = receiver.requests();
  ASSERT_EQ(hooks.size(), 3u);
  // Each request is turned into a short text, so one comparison checks state, sequence number and
  // order together and a failure prints the whole list.
  std::vector<std::string> seen;
  for (const auto& h : hooks) {
    EXPECT_EQ(h.userAgent, "vantrel/" + std::string(Version()));
    // The signature is computed again over the body as received, so it must cover those exact
    // bytes. The secret is used without the newline that ends its file.
    EXPECT_EQ(h.signature, WebhookSignature("hook-secret", h.body));
    const bool red = h.body.find(R"("to":"red")") != std::string::npos;
    // Red must carry sequence 1 and normal 2, as the last member of the body. The retry repeats
    // number 1, so the expected list starts with red twice.
    seen.push_back(std::string(red ? "red" : "normal") +
                   (h.body.find(",\"sequence\":" + std::string(red ? "1" : "2") + "}\n") !=
                            std::string::npos
                        ? " in sequence"
                        : " out of sequence"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"red in sequence", "red in sequence",
                                            "normal in sequence"}));
  EXPECT_THAT(hooks[0].body, HasSubstr(R"("axis":"y","changes":{"x":0,"y":0.5,"z":0})"));

  // Who changed what: newest first, with the token's name and both objects.
  const std::string audit = HttpGet(kHttpPort, "/api/sensor-settings/7/history").body;
  EXPECT_THAT(audit, HasSubstr(R"("sensor_id":7,"by":"lab",)"));
  EXPECT_LT(audit.find(R"("by":"lab")"), audit.find(R"("by":"ops")"));
  EXPECT_THAT(audit, HasSubstr(R"("old":null,"new":{"sensor_id":7,"name":"北坡 7")"));
  EXPECT_THAT(audit, HasSubstr(R"("red":0.35)"));
  EXPECT_THAT(audit, HasSubstr(R"("red":0.4)"));
  // Deleting is the third change, after the two PUTs. Its entry has null as the new settings, just
  // as the first change has null as the old ones.
  ASSERT_EQ(Send("DELETE", "/api/sensor-settings/7", "", kToken).status, 200);
  EXPECT_THAT(HttpGet(kHttpPort, "/api/sensor-settings/7/history").body,
              HasSubstr(R"({"id":3,"sensor_id":7,"by":"ops",)"));
  EXPECT_THAT(HttpGet(kHttpPort, "/api/sensor-settings/7/history?limit=1").body,
              HasSubstr(R"("new":null}])"));
  EXPECT_EQ(s.ServerLog().find("hook-secret"), std::string::npos);

  // SIGHUP reads the tokens again: the new one writes, the removed one is refused.
  std::ofstream(std::string(dir) + "/token", std::ios::trunc) << "ops:" << kToken << "\nnight:n1ght\n";
  s.Signal(SIGHUP);
  // Sending the signal does not wait for the reload. Without this wait the requests below could
  // still be judged by the old tokens.
  ASSERT_TRUE(WaitUntil([&] {
    return s.ServerLog().find("收到 SIGHUP，已重新加载: 日志文件、管理令牌") != std::string::npos;
  })) << s.ServerLog();
  const std::string body = R"({"name":"北坡 7"})";
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", body, "n1ght").status, 200);
  EXPECT_EQ(Send("PUT", "/api/sensor-settings/7", body, "other-token").status, 403);
  EXPECT_THAT(HttpGet(kHttpPort, "/api/sensor-settings/7/history?limit=1").body,
              HasSubstr(R"("by":"night")"));
  EXPECT_EQ(s.ServerLog().find("n1ght"), std::string::npos);
}

// The list of webhook URLs in a file, and its secret: SIGHUP reads both
// again, and the next event goes to the new list signed with the new secret;
// a reload that cannot read a file keeps both as they were.
TEST_F(AlarmsEndToEnd, SighupReadsTheWebhookListFileAndTheSecretAgain) {
  // Two receivers on ports of their own: which of them gets a request shows which list is in
  // force.
  WebhookReceiver before({200}), after({200});
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string hooks = std::string(dir) + "/hooks", secret = std::string(dir) + "/secret";
  std::ofstream(std::string(dir) + "/token") << kToken << "\n";
  // The list may hold comment lines, and blank ones as in the rewritten file below. Neither is
  // taken for a URL.
  std::ofstream(hooks) << "# where the alarms go\n" << before.url("/old-hook") << "\n";
  std::ofstream(secret) << "first-secret\n";
  ServerProcess::Options options = TokenAndSecretIn(dir);
  options.env["VANTREL_ALERT_WEBHOOKS_FILE"] = hooks;
  ServerProcess s(options);
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.WaitReady()) << s.Stderr() << s.Stdout();
  ASSERT_EQ(Send("PUT", "/api/sensor-settings/7", kSensor7Levels, kToken).status, 200);
  TcpClient device;
  ASSERT_TRUE(device.Connect(kDevicePort));
  // A failing ASSERT in here returns from the lambda only, not from the test, which then goes on
  // to its next wait.
  auto reading = [&](const char* text) {
    ASSERT_TRUE(device.Send(text));
    ASSERT_EQ(device.Read(3), "OK\n");
  };
  reading("7:0.000,0.500,0.000\n");  // red
  // The first event must have arrived before the files change, or it might be sent to the new list
  // with the new secret.
  ASSERT_TRUE(before.WaitFor(1)) << s.ServerLog();
  EXPECT_EQ(before.requests()[0].requestLine, "POST /old-hook HTTP/1.1");
  EXPECT_EQ(before.requests()[0].signature,
            WebhookSignature("first-secret", before.requests()[0].body));

  std::ofstream(hooks, std::ios::trunc) << "\n" << after.url("/new-hook") << "\n# old: gone\n";
  std::ofstream(secret, std::ios::trunc) << "second-secret\n";
  s.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return s.ServerLog().find("收到 SIGHUP，已重新加载: 日志文件、管理令牌、报警通知") !=
           std::string::npos;
  })) << s.ServerLog();
  reading("7:0.000,0.001,0.000\n");  // normal
  ASSERT_TRUE(after.WaitFor(1)) << s.ServerLog();
  auto got = after.requests();
  EXPECT_EQ(got[0].requestLine, "POST /new-hook HTTP/1.1");
  EXPECT_THAT(got[0].body, HasSubstr(R"("from":"red","to":"normal")"));
  EXPECT_EQ(got[0].signature, WebhookSignature("second-secret", got[0].body));

  // The secret file gone: the reload fails and what was in force stays.
  std::filesystem::remove(secret);
  // The list is readable and names the first receiver again, while the secret is gone. If the
  // reload took over the part it could read, the next event would go to `before`.
  std::ofstream(hooks, std::ios::trunc) << before.url("/old-hook") << "\n";
  s.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return s.ServerLog().find("重新加载报警通知失败，沿用原有设置: 读取报警通知签名密钥文件失败: " +
                              secret + ": No such file or directory") != std::string::npos;
  })) << s.ServerLog();
  reading("7:0.000,0.500,0.000\n");  // red again
  // The receiver's count runs on from the normal event, so 2 means one more request. The checks
  // below find it at index 1, signed with the secret whose file no longer exists.
  ASSERT_TRUE(after.WaitFor(2)) << s.ServerLog();
  got = after.requests();
  EXPECT_THAT(got[1].body, HasSubstr(R"("from":"normal","to":"red")"));
  EXPECT_EQ(got[1].signature, WebhookSignature("second-secret", got[1].body));
  EXPECT_EQ(before.requests().size(), 1u);

  const std::string log = s.ServerLog();
  // Neither the secrets nor the webhook paths may reach the log, not even through the messages
  // about the two reloads.
  for (const char* hidden : {"first-secret", "second-secret", "/old-hook", "/new-hook"}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(15s), 0);
}

TEST_F(AlarmsEndToEnd, TheWebhookListSetBothWaysEndsStartUpNamingBoth) {
  char dir[] = "/tmp/vantrel-alarms-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The file exists and holds a proper URL, so the only thing wrong is that both variables are
  // set.
  std::ofstream(std::string(dir) + "/hooks") << "http://127.0.0.1:9/hook\n";
  ServerProcess::Options options;
  options.workDir = dir;
  options.env["VANTREL_ALERT_WEBHOOKS"] = "http://127.0.0.1:9/other";
  options.env["VANTREL_ALERT_WEBHOOKS_FILE"] = std::string(dir) + "/hooks";
  ServerProcess s(options);
  // Start succeeds even though the server gives up soon after. The refusal shows in the exit
  // status and in the output.
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.Wait(30s), 1);
  EXPECT_THAT(s.Stdout(), HasSubstr("初始化报警通知失败: VANTREL_ALERT_WEBHOOKS 和 "
                                    "VANTREL_ALERT_WEBHOOKS_FILE 只能设置其中一个\n"));
  EXPECT_FALSE(PortOpen(kDevicePort));
}

}  // namespace
