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

// Drives the settings, alarm and first-reading routes with HTTP requests and an in-memory backend
// instead of tables, then tests token comparison and the loading of the token file. The tests on
// routes send most requests through a helper that registers the routes on a new router, serves one
// request and returns the answer. What lasts between requests therefore lives in the backend: a
// test fills its public fields, calls, and reads them back. Many steps rely on the state left by
// earlier ones, so their order within a test matters.
class FakeAlarmBackend final : public AlarmBackend {
 public:
  bool available = true;
  // Held through a non-const pointer so that a test can clear the entries; the handlers see the
  // same object as const through Tokens().
  std::shared_ptr<AdminTokens> tokens = std::make_shared<AdminTokens>(
      AdminTokens{{{"admin", "s3cret-token"}, {"王工", "wang-token"}}});
  // Oldest first, because writes append. SettingsHistory walks it from the back.
  std::vector<SettingsChange> changes;
  // The one reading FirstReading can give, and only to the sensor it belongs to.
  std::optional<SensorData> first;
  // The window of the latest FirstReading call, kept so that a test can check how the dates in the
  // query were parsed.
  DateTime firstStart, firstEnd;
  std::map<int64_t, SensorSettings> settings;
  std::map<int64_t, SensorData> readings;
  std::vector<AlarmEvent> events;
  int calls = 0;  // every call that reads or writes the tables

  bool Available() override { return available; }
  std::shared_ptr<const AdminTokens> Tokens() override { return tokens; }
  Result<std::vector<SensorSettings>> AllSettings() override {
    ++calls;
    std::vector<SensorSettings> all;
    for (auto& [id, s] : settings) all.push_back(s);
    return all;
  }
  // An unknown sensor is a successful result holding an empty optional, which the route turns into
  // 404. An error status would mean that the lookup itself failed.
  Result<std::optional<SensorSettings>> Settings(int64_t id) override {
    ++calls;
    auto it = settings.find(id);
    if (it == settings.end()) return std::optional<SensorSettings>();
    return std::optional<SensorSettings>(it->second);
  }
  // Stores `s` exactly as the handler built it, so a baseline time left unset stays unset here.
  // The change record holds plain names instead of JSON, enough to show which old settings the
  // handler passed; an empty `old` marks a create.
  Status SaveSettings(const SensorSettings& s, const std::optional<SensorSettings>& old,
                      const std::string& by) override {
    ++calls;
    SettingsChange c;
    c.sensorID = s.sensorID;
    c.by = by;
    c.oldJSON = old ? std::optional<std::string>(old->name) : std::nullopt;
    c.newJSON = s.name;
    changes.push_back(c);
    settings[s.sensorID] = s;
    return Status::Ok();
  }
  // The change is recorded before the erase, even for a sensor without settings. The returned bool
  // says whether there was anything to delete, and false becomes a 404.
  Result<bool> DeleteSettings(int64_t id, const std::string& by) override {
    ++calls;
    SettingsChange c;
    c.sensorID = id;
    c.by = by;
    changes.push_back(c);
    return settings.erase(id) > 0;
  }
  Result<std::vector<SettingsChange>> SettingsHistory(int64_t id, int64_t limit) override {
    ++calls;
    std::vector<SettingsChange> out;
    // The limit counts matching changes, not those walked over. The size is cast to signed because
    // comparing it with a negative limit as unsigned would turn that limit into a huge one.
    for (auto it = changes.rbegin(); it != changes.rend() && static_cast<int64_t>(out.size()) < limit; ++it) {
      if (it->sensorID == id) out.push_back(*it);
    }
    return out;
  }
  // The window is only noted, not applied: `first` is returned whatever its timestamp is.
  Result<std::optional<SensorData>> FirstReading(int64_t id, const DateTime& start,
                                                 const DateTime& end) override {
    ++calls;
    firstStart = start;
    firstEnd = end;
    if (first && first->SensorID == id) return first;
    return std::optional<SensorData>();
  }
  // Looks up by reading id alone, so a reading of another sensor is returned too. Refusing it as a
  // baseline is left to the handler.
  Result<std::optional<SensorData>> Reading(int64_t id) override {
    ++calls;
    auto it = readings.find(id);
    if (it == readings.end()) return std::optional<SensorData>();
    return std::optional<SensorData>(it->second);
  }
  // Ignores the sensor and the window and keeps the stored order, so a test must list its events
  // in the order it expects in the answer.
  Result<std::vector<AlarmEvent>> History(int64_t, const DateTime&, const DateTime&) override {
    ++calls;
    return events;
  }
  // Filters event by event and does not look for a sensor's latest one: a red event still counts
  // as active when a later event went back to normal.
  Result<std::vector<AlarmEvent>> Active() override {
    ++calls;
    std::vector<AlarmEvent> active;
    for (const AlarmEvent& e : events)
      if (e.to != AlarmState::kNormal) active.push_back(e);
    return active;
  }
  // Two sensors that between them cover set and unset fields. Changes are in thousandths of the
  // unit the JSON shows: 250 is written as 0.25 and -250 as -0.25.
  std::vector<SensorState> States() override {
    ++calls;
    SensorState amber;
    amber.sensorID = 7;
    amber.state = AlarmState::kAmber;
    amber.readingID = 41;
    amber.change = 250;
    amber.axis = AlarmAxis::kY;
    amber.changes = AxisChanges{10, -250, 0};
    amber.ratePerDay = 0.5;
    amber.since = DateTime{2026, 12, 20, 2, 59, 50};
    amber.lastReadingAt = DateTime{2026, 12, 20, 3, 0, 0};
    SensorState silent;
    silent.sensorID = 9;
    silent.state = AlarmState::kNoData;
    silent.noData = true;
    silent.mutedUntil = DateTime{2026, 12, 21, 0, 0, 0};
    silent.muted = true;
    return {amber, silent};
  }
  // Changes the stored event, so a second acknowledgement overwrites the first. The time is fixed
  // to let tests compare the answer literally, and an unknown id gives an empty optional, which
  // becomes 404.
  Result<std::optional<AlarmEvent>> Acknowledge(int64_t id, const std::string& by,
                                                const std::optional<std::string>& comment) override {
    ++calls;
    for (AlarmEvent& e : events) {
      if (e.id != id) continue;
      e.ackedBy = by;
      e.comment = comment;
      e.ackedAt = DateTime{2026, 12, 20, 9, 0, 0};
      return std::optional<AlarmEvent>(e);
    }
    return std::optional<AlarmEvent>();
  }
};

// The status and body are copied out for short checks; `w` is kept for the headers.
struct Answer {
  int status;
  std::string body;
  HttpResponse w;
};

// Serves one request on a router of its own. An empty `authorization` sends no header at all,
// which is not the same as sending an empty one.
Answer Call(FakeAlarmBackend& backend, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& authorization = "") {
  Router router;
  AddAlarmRoutes(router, backend);
  // A catch-all behind the alarm routes: the body "page" shows that a path matched none of them.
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

// Matches the "admin" entry of the fake's default tokens.
const std::string kGood = "Bearer s3cret-token";

TEST(AlarmApi, WritesAreRefusedBeforeAnythingElseIsLookedAt) {
  // With no token configured the answer is 403 whatever is sent. Otherwise a header without a
  // usable bearer token gives 401, and a token that does not match gives 403, including one that
  // is a prefix of the right one, extends it or differs only in case.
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
      // An unavailable backend is a further reason to fail: reads answer 503 for it. The expected
      // 401 or 403 shows that the token is checked before that as well.
      backend.available = false;
      if (!c.tokenConfigured) backend.tokens->entries.clear();
      Answer a = Call(backend, write.method, write.target, "{", c.authorization);
      EXPECT_EQ(a.status, c.status);
      // Available() and Tokens() are not counted, so zero means that no table was touched.
      EXPECT_EQ(backend.calls, 0);
      // A missing header is compared as an empty string, so the check fails normally instead of
      // dereferencing nothing.
      EXPECT_EQ(a.w.Header("Content-Type") ? *a.w.Header("Content-Type") : "",
                "text/plain; charset=utf-8");
      if (c.status == 401) {
        ASSERT_TRUE(a.w.Header("WWW-Authenticate"));
        EXPECT_EQ(*a.w.Header("WWW-Authenticate"), "Bearer");
      }
    }
  }
  // With the right token (the scheme in any case) the request goes on to its checks.
  FakeAlarmBackend backend;
  EXPECT_EQ(Call(backend, "PUT", "/api/sensor-settings/abc", "{}", kGood).body,
            "无效的传感器ID\n");
  // The 404 comes from the lookup of sensor 7, so the request got past the token.
  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", "bearer s3cret-token").status,
            404);
  // Two blanks after the scheme are accepted too.
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/x/ack", "{}", "BEARER  s3cret-token").body,
            "无效的报警ID\n");
}

// One backend serves the whole test: sensor 7 is created, survives the refused writes, gets new
// baselines and is deleted, and each step needs the one before.
TEST(AlarmApi, SettingsAreReadByEveryoneAndWrittenWithTheToken) {
  FakeAlarmBackend backend;
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings").body, "[]\n");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7").status, 404);

  // No location is sent; the answer still carries it, as an empty string.
  Answer put = Call(backend, "PUT", "/api/sensor-settings/7",
                    R"({"name":"北坡","unit":"mm","baseline":{"x":1,"y":2,"z":3},)"
                    R"("amber":0.2,"red":0.35})",
                    kGood);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(*put.w.Header("Content-Type"), "application/json");
  EXPECT_THAT(put.body, StartsWith(R"({"sensor_id":7,"name":"北坡","location":"","unit":"mm",)"
                                   R"("baseline":{"x":1,"y":2,"z":3},)"));
  EXPECT_THAT(Call(backend, "GET", "/api/sensor-settings/7").body, HasSubstr(R"("red":0.35)"));
  EXPECT_THAT(Call(backend, "GET", "/api/sensor-settings").body, StartsWith(R"([{"sensor_id":7,)"));
  // A leading plus sign is accepted in an id, while trailing characters are not.
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/+7").status, 200);
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7x").body, "无效的传感器ID\n");
  // A known path with a method it does not offer gives 405 and does not fall through to the page.
  EXPECT_EQ(Call(backend, "POST", "/api/sensor-settings/7", "{}", kGood).status, 405);
  EXPECT_EQ(Call(backend, "PUT", "/api/sensor-settings", "{}", kGood).status, 405);
  // Paths below or beside the new ones are the page's, as before.
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7/x").body, "page");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/").body, "page");

  // Reading 99 does not exist and reading 5 belongs to sensor 8; both get the same text. Reading 6
  // is sensor 7's own, but its 0.123, -1.5, 2 contradicts the baseline of zeros sent with it.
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
  backend.readings[6] = SensorData{6, 7, 0.123, -1.5, 2, DateTime{2026, 12, 19, 3, 0, 0}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.body);
    Answer a = Call(backend, "PUT", "/api/sensor-settings/7", r.body, kGood);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, r.text);
  }
  // If the settings were gone, operator[] would insert empty ones and the name would not match.
  EXPECT_EQ(backend.settings[7].name, "北坡");  // untouched by the refusals

  // Only the reading's id is sent: the baseline's coordinates and its time are both taken from
  // reading 6.
  Answer fromReading =
      Call(backend, "PUT", "/api/sensor-settings/7", R"({"baseline_reading_id":6,"red":1})", kGood);
  ASSERT_EQ(fromReading.status, 200) << fromReading.body;
  EXPECT_THAT(fromReading.body, HasSubstr(R"("baseline":{"x":0.123,"y":-1.5,"z":2},)"
                                          R"("baseline_reading_id":6,)"
                                          R"("baseline_time":"2026-12-19T03:00:00Z")"));

  // Levels changed with the baseline written back as it was: its time stays.
  backend.settings[7].baselineTime = DateTime{2026, 12, 1, 8, 0, 0};
  // The stored time was just set to 1 December, while reading 6 is from 19 December. Getting 1
  // December back shows that the time comes from the stored settings and not from the reading.
  Answer relevel = Call(backend, "PUT", "/api/sensor-settings/7",
                        R"({"baseline":{"x":0.123,"y":-1.5,"z":2},"red":2})", kGood);
  ASSERT_EQ(relevel.status, 200) << relevel.body;
  EXPECT_THAT(relevel.body, HasSubstr(R"("baseline_time":"2026-12-01T08:00:00Z")"));
  Answer moved = Call(backend, "PUT", "/api/sensor-settings/7", R"({"baseline":{"x":1,"y":1,"z":1}})",
                      kGood);
  EXPECT_THAT(moved.body, HasSubstr(R"("baseline_time":null)"));  // the store sets it to now

  // Calls the handler directly because Call cannot set bodyTooLarge, so the path parameter is
  // filled in by hand. The header name is in lower case: a lookup that minded case would end in
  // 401 instead of 413.
  HttpRequest big;
  big.method = "PUT";
  big.pathParams = {"7"};
  big.bodyTooLarge = true;
  big.headers.emplace_back("authorization", kGood);
  HttpResponse tooLarge;
  handleSensorSetting(backend, tooLarge, big);
  EXPECT_EQ(tooLarge.status, 413);

  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", kGood).body,
            "{\"sensor_id\":7,\"deleted\":true}\n");
  EXPECT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", kGood).status, 404);

  backend.available = false;
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings").status, 503);
  EXPECT_EQ(Call(backend, "GET", "/api/alarms").status, 503);
}

// Covers the history, the current states, the active list and acknowledgement, all on the same two
// events of sensor 7.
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
  red.axis = AlarmAxis::kZ;
  red.changes = AxisChanges{0, 10, -500};
  red.since = DateTime{2026, 12, 20, 2, 59, 40};
  red.muted = true;
  red.sequence = 1;
  // A copy, so the reading id and timestamp stay those of the red event; the fields reset below
  // must appear as null in the JSON.
  AlarmEvent back = red;
  back.id = 4;
  back.from = AlarmState::kRed;
  back.to = AlarmState::kNormal;
  back.change = 5;
  back.axis.reset();
  back.changes.reset();
  back.since.reset();
  back.muted = false;
  back.sequence = 2;
  // Newest first, as the fake returns them unsorted.
  backend.events = {back, red};

  // The hour has a single digit, which the date parser accepts.
  Answer history = Call(backend, "GET", "/api/alarms?limit=10&start_date=2026-12-20T0:00");
  ASSERT_EQ(history.status, 200);
  // The whole body is compared, which fixes the order of the fields, the explicit nulls and the
  // scaling: -500 becomes -0.5 and 10 becomes 0.01.
  EXPECT_EQ(history.body,
            R"([{"id":4,"sensor_id":7,"from":"red","to":"normal","change":0.005,)"
            R"("rate_per_day":null,"reading_id":41,"timestamp":"2026-12-20T03:00:00Z",)"
            R"("acked_by":null,"acked_at":null,"axis":null,"changes":null,"since":null,)"
            R"("muted":false,"comment":null,"sequence":2},)"
            R"({"id":3,"sensor_id":7,"from":"normal","to":"red","change":0.5,)"
            R"("rate_per_day":null,"reading_id":41,"timestamp":"2026-12-20T03:00:00Z",)"
            R"("acked_by":null,"acked_at":null,"axis":"z","changes":{"x":0,"y":0.01,"z":-0.5},)"
            R"("since":"2026-12-20T02:59:40Z","muted":true,"comment":null,"sequence":1}])"
            "\n");
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-states").body,
            R"([{"sensor_id":7,"state":"amber","change":0.25,"rate_per_day":0.5,"reading_id":41,)"
            R"("axis":"y","changes":{"x":0.01,"y":-0.25,"z":0},"no_data":false,)"
            R"("since":"2026-12-20T02:59:50Z","last_reading_at":"2026-12-20T03:00:00Z",)"
            R"("muted_until":null,"muted":false},)"
            R"({"sensor_id":9,"state":"no_data","change":null,"rate_per_day":null,"reading_id":null,)"
            R"("axis":null,"changes":null,"no_data":true,"since":null,"last_reading_at":null,)"
            R"("muted_until":"2026-12-21T00:00:00Z","muted":true}])"
            "\n");
  // Event 4 went to normal and is filtered out, so the list starts with event 3.
  Answer active = Call(backend, "GET", "/api/alarms?active=1");
  ASSERT_EQ(active.status, 200);
  // since: the episode's first reading, not the event's.
  EXPECT_THAT(active.body, StartsWith(R"([{"sensor_id":7,"state":"red",)"
                                      R"("since":"2026-12-20T02:59:40Z","event":{"id":3,)"));
  // In turn: a limit below one, a flag that is not accepted, a date without a time, and text that
  // is no date.
  for (const char* bad : {"/api/alarms?limit=0", "/api/alarms?active=yes",
                          "/api/alarms?end_date=2026-12-20", "/api/alarms?start_date=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call(backend, "GET", bad).status, 400);
  }

  // In turn: not an object, not JSON, a name that is not a string, a line break in the comment,
  // and an unknown field. In the raw string \n stays a JSON escape, so that body is valid JSON and
  // is refused for its content.
  for (const char* bad : {"[]", "x", R"({"by":5})", R"({"comment":"a\nb"})", R"({"who":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call(backend, "POST", "/api/alarms/3/ack", bad, kGood).status, 400);
  }
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/3/ack",
                 R"({"comment":")" + std::string(501, 'a') + R"("})", kGood).status,
            400);
  // The token and body are good here, so only the unknown event id is left to fail.
  EXPECT_EQ(Call(backend, "POST", "/api/alarms/9/ack", R"({"by":"王工"})", kGood).status, 404);
  EXPECT_EQ(Call(backend, "GET", "/api/alarms/3/ack").status, 405);
  // Who acknowledged is the token's name; the body's text is the comment.
  struct Ack {
    std::string body, authorization, expect;
  } acks[] = {
      {"", kGood, R"("acked_by":"admin","acked_at":"2026-12-20T09:00:00Z")"},
      {"{}", "Bearer wang-token", R"("acked_by":"王工","acked_at":"2026-12-20T09:00:00Z")"},
      {R"({"comment":"已派人检查"})", kGood, R"("comment":"已派人检查")"},
      {R"({"by":"李工"})", "Bearer wang-token", R"("acked_by":"王工")"},
      {R"({"by":"李工"})", "Bearer wang-token", R"("comment":"李工")"},
  };
  // The cases share event 3, and each overwrites the acknowledgement before it. An empty body is
  // accepted like "{}". A name sent as "by" ends up in the comment and leaves acked_by to the
  // token's entry.
  for (const Ack& a : acks) {
    SCOPED_TRACE(a.body + " " + a.authorization);
    Answer ack = Call(backend, "POST", "/api/alarms/3/ack", a.body, a.authorization);
    ASSERT_EQ(ack.status, 200) << ack.body;
    EXPECT_THAT(ack.body, HasSubstr(a.expect));
  }
}

// Two writes and a delete under two tokens show who is recorded; then prepared changes show how
// the history is written out.
TEST(AlarmApi, SettingsWritesAreRecordedWithTheTokensName) {
  FakeAlarmBackend backend;
  ASSERT_EQ(Call(backend, "PUT", "/api/sensor-settings/7", R"({"name":"a"})", kGood).status, 200);
  ASSERT_EQ(Call(backend, "PUT", "/api/sensor-settings/7", R"({"name":"b"})", "Bearer wang-token")
                .status,
            200);
  ASSERT_EQ(Call(backend, "DELETE", "/api/sensor-settings/7", "", "Bearer wang-token").status, 200);
  ASSERT_EQ(backend.changes.size(), 3u);
  EXPECT_EQ(backend.changes[0].by, "admin");
  EXPECT_FALSE(backend.changes[0].oldJSON);  // a create
  EXPECT_EQ(backend.changes[1].by, "王工");
  EXPECT_EQ(backend.changes[1].oldJSON, std::optional<std::string>("a"));  // what it was
  EXPECT_EQ(backend.changes[2].by, "王工");

  // Replaces the recorded changes, which hold bare names. The history route puts the old and new
  // values into its answer as JSON objects, not as quoted strings, so they must be valid JSON
  // here.
  backend.changes = {SettingsChange{1, 7, "admin", DateTime{2026, 12, 20, 9, 0, 0}, std::nullopt,
                                    std::string(R"({"sensor_id":7})")},
                     SettingsChange{2, 7, "王工", DateTime{2026, 12, 20, 9, 5, 0},
                                    std::string(R"({"sensor_id":7})"), std::nullopt}};
  Answer history = Call(backend, "GET", "/api/sensor-settings/7/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body,
            R"([{"id":2,"sensor_id":7,"by":"王工","at":"2026-12-20T09:05:00Z","old":{"sensor_id":7},)"
            R"("new":null},{"id":1,"sensor_id":7,"by":"admin","at":"2026-12-20T09:00:00Z",)"
            R"("old":null,"new":{"sensor_id":7}}])"
            "\n");
  // The limit keeps the newest change, not the first one recorded.
  EXPECT_THAT(Call(backend, "GET", "/api/sensor-settings/7/history?limit=1").body,
              StartsWith(R"([{"id":2,)"));
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/7/history?limit=0").status, 400);
  EXPECT_EQ(Call(backend, "GET", "/api/sensor-settings/x/history").status, 400);
  EXPECT_EQ(Call(backend, "PUT", "/api/sensor-settings/7/history", "{}", kGood).status, 405);
}

TEST(AlarmApi, TheFirstReadingOfAWindow) {
  FakeAlarmBackend backend;
  backend.first = SensorData{42, 7, 0.123, -1.5, 2, DateTime{2026, 12, 13, 3, 0, 10}};
  // The dates carry no seconds; the window checked below shows them read as zero.
  Answer a = Call(backend, "GET",
                  "/api/first-reading?sensor_id=7&start_date=2026-12-13T03:00&end_date=2026-12-20T03:00");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"({"id":42,"sensor_id":7,"x":0.123,"y":-1.5,"z":2,"timestamp":"2026-12-13T03:00:10Z"})"
            "\n");
  EXPECT_EQ(backend.firstStart, (DateTime{2026, 12, 13, 3, 0, 0}));
  EXPECT_EQ(backend.firstEnd, (DateTime{2026, 12, 20, 3, 0, 0}));
  // The stored reading belongs to sensor 7, so sensor 8 gets a JSON null. Leaving out both dates
  // is allowed.
  EXPECT_EQ(Call(backend, "GET", "/api/first-reading?sensor_id=8").body, "null\n");
  for (const char* bad : {"/api/first-reading", "/api/first-reading?sensor_id=x",
                          "/api/first-reading?sensor_id=7&start_date=yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call(backend, "GET", bad).status, 400);
  }
}

TEST(AdminToken, ComparesWholeTokensAndReadsTheFile) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  // A different last letter, a prefix, a longer string, an empty one and another case: sharing a
  // beginning is not enough.
  for (const char* other : {"abd", "ab", "abcd", "", "ABC"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ConstantTimeEquals("abc", other));
  }

  // mkstemp writes the name it chose over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/vantrel-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const auto env = [&](const char* file) {
    return [file](const char* name) -> const char* {
      return std::string(name) == "VANTREL_ADMIN_TOKEN_FILE" ? file : nullptr;
    };
  };
  // Truncates first, because pwrite does not shorten the file and the tail of a longer earlier
  // content would be read as well. EXPECT is used because ASSERT returns without a value, which a
  // lambda returning a result cannot do.
  const auto load = [&](const std::string& content) {
    EXPECT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    return LoadAdminTokens(env(path));
  };
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // A line is split at its first colon, so "def:g" is a whole token. A bare token is accepted only
  // when it stands alone; next to named lines it fails the file, as do an empty name, an empty
  // token and a repeated name. CRLF line ends and blank lines are tolerated.
  struct Case {
    std::string content;
    bool ok;
    Entries entries;
  } cases[] = {
      {"tok en\n", true, {{"admin", "tok en"}}},  // one bare token keeps its meaning
      {"", true, {}},                              // an empty file is no token
      {"ops:abc\n王工:def:g\n\n", true, {{"ops", "abc"}, {"王工", "def:g"}}},
      {"ops:abc", true, {{"ops", "abc"}}},
      {"ops:abc\r\nlab:x\r\n", true, {{"ops", "abc"}, {"lab", "x"}}},
      {"ops:abc\nbare\n", false, {}},
      {":abc\n", false, {}},
      {"ops:\n", false, {}},
      {"ops:a\nops:b\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<AdminTokens> t = load(c.content);
    // Must stop the test on a mismatch, since the lines below read either the error or the value.
    ASSERT_EQ(t.ok(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(t.status().message(), HasSubstr("读取管理令牌文件失败: "));
      // Some of the refused files contain the token "abc"; the error text must not repeat it.
      EXPECT_THAT(t.status().message(), ::testing::Not(HasSubstr("abc")));
      continue;
    }
    EXPECT_EQ(t->entries, c.entries);
  }
  close(fd);
  unlink(path);
  // The variable still names the file, which is now gone: that is an error and not the same as
  // having no tokens.
  Result<AdminTokens> t = LoadAdminTokens(env(path));
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.status().message(), HasSubstr("读取管理令牌文件失败: "));
  // With the variable unset, loading succeeds with an empty list.
  t = LoadAdminTokens(env(nullptr));
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->empty());
}

}  // namespace
