// The settings and alarm routes with the tables replaced by a backend of the
// test's own: the token refusals, the checks of written bodies, and answers.
#include "alarm_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Keeps its rows in public members that a test fills, changes and inspects directly. None of its
// methods returns an error, so `available` and `token` are the only switches for a backend that
// cannot serve a request.
class FakeAlarmBackend final : public AlarmBackend {
 public:
  bool available = true;
  std::optional<std::string> token = "s3cret-token";
  std::map<int64_t, SensorSettings> settings;
  std::map<int64_t, SensorData> readings;
  std::vector<AlarmEvent> events;
  // Available and AdminToken are left out of the count, so a test can demand 0 for a refused
  // request even though the token had to be looked up.
  int calls = 0;  // every call that reads or writes the tables

  bool Available() override { return available; }
  const std::optional<std::string>& AdminToken() override { return token; }
  Result<std::vector<SensorSettings>> AllSettings() override {
    ++calls;
    std::vector<SensorSettings> all;
    // The map iterates by ascending sensor id, which fixes the order of the listing.
    for (auto& [id, s] : settings) all.push_back(s);
    return all;
  }
  Result<std::optional<SensorSettings>> Settings(int64_t id) override {
    ++calls;
    auto it = settings.find(id);
    // An absent row is a successful result holding an empty optional, distinct from a failed read;
    // the route turns it into a 404.
    if (it == settings.end()) return std::optional<SensorSettings>();
    return std::optional<SensorSettings>(it->second);
  }
  Status SaveSettings(const SensorSettings& s) override {
    ++calls;
    // Stores the row exactly as the route passed it, replacing any earlier one. No time is filled
    // in for a new baseline, which is why a moved baseline reads back with a null time in the
    // settings test.
    settings[s.sensorID] = s;
    return Status::Ok();
  }
  Result<bool> DeleteSettings(int64_t id) override {
    ++calls;
    return settings.erase(id) > 0;
  }
  // Looks up by reading id alone. Whether the reading belongs to the sensor being set is left for
  // the route to check, and the settings test relies on that with reading 5.
  Result<std::optional<SensorData>> Reading(int64_t id) override {
    ++calls;
    auto it = readings.find(id);
    if (it == readings.end()) return std::optional<SensorData>();
    return std::optional<SensorData>(it->second);
  }
  // Uses none of its arguments and returns the events in the order the test gave them, so the
  // history test covers parameter parsing and JSON output, not selection by sensor or date.
  Result<std::vector<AlarmEvent>> History(int64_t, const DateTime&, const DateTime&) override {
    ++calls;
    return events;
  }
  // Judges each event by itself: a red event stays in the list even when a later one brought the
  // same sensor back to normal.
  Result<std::vector<AlarmEvent>> Active() override {
    ++calls;
    std::vector<AlarmEvent> active;
    for (const AlarmEvent& e : events)
      if (e.to != AlarmState::kNormal) active.push_back(e);
    return active;
  }
  std::vector<SensorState> States() override {
    ++calls;
    // One state with every figure and one with none, to cover both numbers and nulls. The change
    // of 250 is in thousandths and is written as 0.25, while the rate of 0.5 is written unchanged.
    return {SensorState{7, AlarmState::kAmber, 41, 250, 0.5}, SensorState{9, AlarmState::kNormal,
                                                                      std::nullopt, std::nullopt,
                                                                      std::nullopt}};
  }
  Result<std::optional<AlarmEvent>> Acknowledge(int64_t id, const std::string& by) override {
    ++calls;
    for (AlarmEvent& e : events) {
      if (e.id != id) continue;
      e.ackedBy = by;
      // A fixed time instead of the clock, so the answer can be compared as exact text.
      e.ackedAt = DateTime{2026, 12, 20, 9, 0, 0};
      return std::optional<AlarmEvent>(e);
    }
    return std::optional<AlarmEvent>();
  }
};

// `w` keeps the whole response for header checks; the status and body are repeated for short
// assertions.
struct Answer {
  int status;
  std::string body;
  HttpResponse w;
};

// Sends one request through a router built for this call, so only `backend` carries state from one
// call to the next. An empty `authorization` sends no header at all, rather than an empty one.
Answer Call(FakeAlarmBackend& backend, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& authorization = "") {
  Router router;
  AddAlarmRoutes(router, backend);
  // Stands in for the web page: the body "page" shows that a path matched none of the alarm
  // routes.
  router.Handle("/", [](HttpResponse& w, const HttpRequest&) { w.body = "page"; });
  HttpRequest r;
  r.method = method;
  r.target = target;
  r.body = body;
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  HttpResponse w;
  router.Serve(w, r);
  return Answer{w.status, w.body, w};
}

// Must match the default token in FakeAlarmBackend.
const std::string kGood = "Bearer s3cret-token";

// Runs 10 credentials against 3 writes. A missing or malformed Bearer credential gives 401; a
// wrong token gives 403, and so does any credential when no token is configured. The near misses
// (one character short, longer, other case) show that the whole token must match exactly.
TEST(AlarmApi, WritesAreRefusedBeforeAnythingElseIsLookedAt) {
  struct Case {
    bool tokenConfigured;
    std::string authorization;
    int status;
  } cases[] = {
      {false, kGood, 403},
      {false, "", 403},
      {true, "", 401},
      {true, "Basic czNjcmV0LXRva2Vu", 401},
      {true, "Bearer", 401},
      {true, "Bearer ", 401},
      {true, "Bearer wrong", 403},
      {true, "Bearer s3cret-token-and-more", 403},
      {true, "Bearer s3cret-toke", 403},
      {true, "Bearer S3CRET-TOKEN", 403},
  };
  // An invalid id and an invalid body would each give 400: the token comes first.
  const struct {
    const char* method;
    const char* target;
  } writes[] = {{"PUT", "/api/sensor-settings/abc"},
                {"DELETE", "/api/sensor-settings/abc"},
                {"POST", "/api/alarms/abc/ack"}};
  for (const Case& c : cases) {
    for (const auto& write : writes) {
      SCOPED_TRACE(std::string(write.method) + " " + write.target + " [" + c.authorization + "]" +
                   (c.tokenConfigured ? "" : " no token"));
      FakeAlarmBackend backend;
      // A third reason to fail besides the bad id and body: the status would differ if
      // availability were checked before the token.
      backend.available = false;
      if (!c.tokenConfigured) backend.token.reset();
      Answer a = Call(backend, write.method, write.target, "{", c.authorization);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(backend.calls, 0);
      // A missing header is compared as an empty string, which fails the check without
      // dereferencing null.
      EXPECT_EQ(a.w.Header("Content-Type") ? *a.w.Header("Content-Type") : "",
                "text/plain; charset=utf-8");
      if (c.status == 401) {
        // ASSERT leaves the test here when the header is absent, so the next line can dereference
        // it.
        ASSERT_TRUE(a.w.Header("WWW-Authenticate"));
        EXPECT_EQ(*a.w.Header("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // With the right token (the scheme in any case) the request goes on to its checks.
  FakeAlarmBackend backend;
  EXPECT_EQ(Call(backend, "PUT", "/api/sensor-settings/abc", "{}", kGood).body,
            "无效的传感器ID\n");
  // The 404 comes from the empty settings map, so this request passed the token check and reached
  // the backend.
  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", "bearer s3cret-token").status,
            404);
  // Two spaces after the scheme are accepted as well.
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/x/ack", "{}", "BEARER  s3cret-token").body,
            "无效的报警ID\n");
}

// One backend serves the whole test, so the steps depend on their order: the row written first is
// read, kept through the refusals, given new baselines and finally deleted.
TEST(AlarmApi, SettingsAreReadByEveryoneAndWrittenWithTheToken) {
  FakeAlarmBackend backend;
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings").body, "[]\n");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7").status, 404);

  Answer put = Call(backend, "PUT", "/api/sensor-settings/7",
                    R"({"name":"北坡","unit":"mm","baseline":{"x":1,"y":2,"z":3},)"
                    R"("amber":0.2,"red":0.35})",
                    kGood);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(*put.w.Header("Content-Type"), "application/json");
  // `location` was not sent and comes back as an empty string, not as null or left out.
  EXPECT_THAT(put.body, StartsWith(R"({"sensor_id":7,"name":"北坡","location":"","unit":"mm",)"
                                   R"("baseline":{"x":1,"y":2,"z":3},)"));
  EXPECT_THAT(Call(backend, "GET", "/api/sensor-settings/7").body, HasSubstr(R"("red":0.35)"));
  EXPECT_THAT(Call(backend, "GET", "/api/sensor-settings").body, StartsWith(R"([{"sensor_id":7,)"));
  // A leading plus sign is accepted, so "+7" finds sensor 7, while trailing characters as in "7x"
  // make the id invalid.
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/+7").status, 200);
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7x").body, "无效的传感器ID\n");
  // Sent with the right token, so the 405 is about the method and not a refused write.
  EXPECT_EQ(Call(backend, "POST", "/api/sensor-settings/7", "{}", kGood).status, 405);
  EXPECT_EQ(Call(backend, "PUT", "/api/sensor-settings", "{}", kGood).status, 405);
  // Paths below or beside the new ones are the page's, as before.
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7/x").body, "page");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/").body, "page");

  struct Refused {
    std::string body;
    std::string text;
  } refused[] = {
      {R"({"amber":0.4,"red":0.3})", "无效的传感器设置：red 不能小于 amber\n"},
      {R"({"amber":-1})", "无效的传感器设置：amber 不能为负数\n"},
      {"not json", "无效的传感器设置：请求体不是有效的JSON\n"},
      {R"({"baseline_reading_id":99})", "无效的传感器设置：baseline_reading_id 不是该传感器的读数\n"},
      {R"({"baseline_reading_id":5})", "无效的传感器设置：baseline_reading_id 不是该传感器的读数\n"},
      {R"({"baseline_reading_id":6,"baseline":{"x":0,"y":0,"z":0}})",
       "无效的传感器设置：baseline 与 baseline_reading_id 的读数不一致\n"},
  };
  backend.readings[5] = SensorData{5, 8, 1, 1, 1, DateTime{}};  // another sensor's
  // Belongs to sensor 7, so it can serve as a baseline. In the last refused body it is sent with a
  // baseline of 0, 0, 0, which contradicts its 0.123, -1.5, 2.
  backend.readings[6] = SensorData{6, 7, 0.123, -1.5, 2, DateTime{2026, 12, 19, 3, 0, 0}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body);
    Answer a = Call(backend, "PUT", "/api/sensor-settings/7", r.body, kGood);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, r.text);
  }
  // If the row had vanished, operator[] would create one with an empty name and the check would
  // still fail.
  EXPECT_EQ(backend.settings[7].name, "北坡");  // untouched by the refusals

  // With only a reading id given, the baseline takes that reading's values and its timestamp.
  Answer fromReading =
      Call(backend, "PUT", "/api/sensor-settings/7", R"({"baseline_reading_id":6,"red":1})", kGood);
  ASSERT_EQ(fromReading.status, 200) << fromReading.body;
  EXPECT_THAT(fromReading.body, HasSubstr(R"("baseline":{"x":0.123,"y":-1.5,"z":2},)"
                                          R"("baseline_reading_id":6,)"
                                          R"("baseline_time":"2026-12-19T03:00:00Z")"));

  // Levels changed with the baseline written back as it was: its time stays.
  backend.settings[7].baselineTime = DateTime{2026, 12, 1, 8, 0, 0};
  Answer relevel = Call(backend, "PUT", "/api/sensor-settings/7",
                        R"({"baseline":{"x":0.123,"y":-1.5,"z":2},"red":2})", kGood);
  ASSERT_EQ(relevel.status, 200) << relevel.body;
  EXPECT_THAT(relevel.body, HasSubstr(R"("baseline_time":"2026-12-01T08:00:00Z")"));
  Answer moved = Call(backend, "PUT", "/api/sensor-settings/7", R"({"baseline":{"x":1,"y":1,"z":1}})",
                      kGood);
  EXPECT_THAT(moved.body, HasSubstr(R"("baseline_time":null)"));  // the store sets it to now

  HttpRequest big;
  big.method = "PUT";
  big.pathParams = {"7"};
  big.bodyTooLarge = true;
  big.headers.emplace_back("authorization", kGood);
  HttpResponse tooLarge;
  // Calls the handler directly because Call has no way to set `bodyTooLarge`. The path parameter
  // is therefore filled in by hand, and the lower-case header name shows that the lookup ignores
  // case.
  handleSensorSetting(backend, tooLarge, big);
  EXPECT_EQ(tooLarge.status, 413);

  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", kGood).body,
            "{\"sensor_id\":7,\"deleted\":true}\n");
  // The first delete removed the row, so repeating it finds nothing.
  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", kGood).status, 404);

  backend.available = false;
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings").status, 503);
  EXPECT_EQ(Call(backend, "GET", "/api/alarms").status, 503);
}

// Covers history, current states, active alarms and acknowledgement over one pair of events. The
// acknowledgement comes last because it changes the stored event, while the history is compared as
// exact text with null fields.
TEST(AlarmApi, AlarmsAreListedAndAcknowledged) {
  FakeAlarmBackend backend;
  AlarmEvent red;
  red.id = 3;
  red.sensorID = 7;
  red.from = AlarmState::kNormal;
  red.to = AlarmState::kRed;
  red.readingID = 41;
  red.change = 500;
  red.timestamp = DateTime{2026, 12, 20, 3, 0, 0};
  // Copied after the shared fields are set, so both events have the same sensor, reading and time
  // and differ in id, states and change.
  AlarmEvent back = red;
  back.id = 4;
  back.from = AlarmState::kRed;
  back.to = AlarmState::kNormal;
  back.change = 5;
  backend.events = {back, red};

  // The one-digit hour in "T0:00" is accepted. Changes are held in thousandths, so 500 is written
  // as 0.5 and 5 as 0.005; the rate was never set and becomes null.
  Answer history = Call(backend, "GET", "/api/alarms?limit=10&start_date=2026-12-20T0:00");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body,
            R"([{"id":4,"sensor_id":7,"from":"red","to":"normal","change":0.005,)"
            R"("rate_per_day":null,"reading_id":41,"timestamp":"2026-12-20T03:00:00Z",)"
            R"("acked_by":null,"acked_at":null},)"
            R"({"id":3,"sensor_id":7,"from":"normal","to":"red","change":0.5,)"
            R"("rate_per_day":null,"reading_id":41,"timestamp":"2026-12-20T03:00:00Z",)"
            R"("acked_by":null,"acked_at":null}])"
            "\n");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-states").body,
            R"([{"sensor_id":7,"state":"amber","change":0.25,"rate_per_day":0.5,"reading_id":41},)"
            R"({"sensor_id":9,"state":"normal","change":null,"rate_per_day":null,"reading_id":null}])"
            "\n");
  Answer active = Call(backend, "GET", "/api/alarms?active=1");
  ASSERT_EQ(active.status, 200);
  // The entry takes its `since` from the event's timestamp and nests the event itself.
  EXPECT_THAT(active.body, StartsWith(R"([{"sensor_id":7,"state":"red",)"
                                      R"("since":"2026-12-20T03:00:00Z","event":{"id":3,)"));
  // A zero limit, a flag other than 1, a date without a time and text that is no date are each
  // refused, not replaced by a default.
  for (const char* bad : {"/api/alarms?limit=0", "/api/alarms?active=yes",
                          "/api/alarms?end_date=2026-12-20", "/api/alarms?start_date=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call(backend, "GET", bad).status, 400);
  }

  EXPECT_EQ(Call(backend, "POST", "/api/alarms/3/ack", "{}", kGood).status, 400);
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/3/ack", R"({"by":""})", kGood).status, 400);
  // In the raw string, \n is a JSON escape, so the decoded name holds a line feed, which is
  // refused just like a missing or empty name.
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/3/ack", R"({"by":"a\nb"})", kGood).status, 400);
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/9/ack", R"({"by":"王工"})", kGood).status, 404);
  EXPECT_EQ(Call(backend, "GET", "/api/alarms/3/ack").status, 405);
  Answer ack = Call(backend, "POST", "/api/alarms/3/ack", R"({"by":"王工"})", kGood);
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_THAT(ack.body, HasSubstr(R"("acked_by":"王工","acked_at":"2026-12-20T09:00:00Z"})"));
}

TEST(AdminToken, ComparesWholeTokensAndReadsTheFile) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  // Differs in the last character, too short, too long, empty, and other case.
  for (const char* other : {"abd", "ab", "abcd", "", "ABC"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ConstantTimeEquals("abc", other));
  }

  // A writable array, because mkstemp replaces the X characters in place; `path` then names the
  // real file for the steps below.
  char path[] = "/tmp/vantrel-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto env = [&](const char* file) {
    return [file](const char* name) -> const char* {
      return std::string(name) == "VANTREL_ADMIN_TOKEN_FILE" ? file : nullptr;
    };
  };
  // Seven bytes with the newline. The expected token has six: the line end is removed, but the
  // space inside stays.
  ASSERT_EQ(write(fd, "tok en\n", 7), 7);
  Result<std::optional<std::string>> t = LoadAdminToken(env(path));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value(), std::optional<std::string>("tok en"));
  ASSERT_EQ(ftruncate(fd, 0), 0);
  t = LoadAdminToken(env(path));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.value());  // an empty file is no token
  close(fd);
  unlink(path);
  // The file is gone but still named, which is an error, whereas an unset variable, tried last,
  // succeeds with no token.
  t = LoadAdminToken(env(path));
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.status().message(), HasSubstr("读取管理令牌文件失败: "));
  t = LoadAdminToken(env(nullptr));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t.value());
}

}  // namespace
