// The checks of a written settings body and the settings' JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "sensor_settings.h"

using ::testing::HasSubstr;

namespace {

// The first argument is the sensor's ID from the path, which the body's own sensor_id has to
// match. The member "updated" is let through even with the text "x", so its value is not checked.
TEST(SensorSettingsBody, AcceptsAFullBodyAndKeepsThousandths) {
  Result<SettingsUpdate> u = ParseSensorSettingsBody(
      7, R"({"sensor_id":7,"name":"北坡 1号","location":"K12+300","unit":"mm",)"
         R"("baseline":{"x":0.123,"y":-1.5,"z":2},"amber":0.2,"red":0.35,"rate_per_day":0.05,)"
         R"("baseline_time":"2026-01-01T00:00:00Z","updated":"x"})");
  ASSERT_TRUE(u.ok()) << u.status().message();
  const SensorSettings& s = u->settings;
  EXPECT_EQ(s.sensorID, 7);
  EXPECT_EQ(s.name, "北坡 1号");
  EXPECT_EQ(s.unit, "mm");
  ASSERT_TRUE(s.baseline);
  // Coordinates are held as whole thousandths: 0.123 becomes 123, -1.5 becomes -1500 and 2 becomes
  // 2000.
  EXPECT_EQ(*s.baseline, (Baseline{123, -1500, 2000}));
  EXPECT_TRUE(u->baselineGiven);
  // The thresholds are compared exactly, without a tolerance: they must be the very numbers that
  // were written.
  EXPECT_EQ(s.amber, 0.2);
  EXPECT_EQ(s.red, 0.35);
  EXPECT_EQ(s.ratePerDay, 0.05);
}

// A null member means the same as an absent one. An unset text is the empty string, the other
// values are empty optionals, and a null baseline does not count as given.
TEST(SensorSettingsBody, EmptyObjectAndNullsLeaveEverythingUnset) {
  for (const char* body : {"{}", R"({"name":null,"baseline":null,"amber":null,"red":null})"}) {
    SCOPED_TRACE(body);
    Result<SettingsUpdate> u = ParseSensorSettingsBody(3, body);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(u->settings.name, "");
    EXPECT_FALSE(u->settings.baseline);
    EXPECT_FALSE(u->settings.amber);
    EXPECT_FALSE(u->settings.red);
    EXPECT_FALSE(u->baselineGiven);
  }
}

// Many cases come in pairs around a limit. red may equal amber but not be lower, and both may be
// 0; hold accepts 2.0 but not 2.5, so the value counts and not the spelling; 1e13 is read and then
// found out of range, while 1e400 is already refused as JSON.
TEST(SensorSettingsBody, RefusesInvalidBodiesWithAClearText) {
  // One character over the limit of 100.
  const std::string longName(101, 'a');
  // One hundred characters of three UTF-8 bytes each, 300 bytes in all. It is accepted, which
  // shows that the limit counts characters and not bytes.
  const std::string chineseName100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "坡";
    return s;
  }();
  struct Case {
    // The two long units differ by the comma: "millimetres each" has 16 characters and passes,
    // "millimetres, each" has 17 and does not. The ID 18446744073709551615 is an integer, but too
    // large for a signed 64-bit one.
    std::string body;
    const char* text;  // a part of the refusal; nullptr: accepted
  } cases[] = {
      {"", "不是有效的JSON"},
      {"{", "不是有效的JSON"},
      {"[1]", "必须是JSON对象"},
      {R"({"amber":1e400})", "不是有效的JSON"},
      {R"({"amber":-0.1})", "amber 不能为负数"},
      {R"({"red":-1})", "red 不能为负数"},
      {R"({"rate_per_day":-0.01})", "rate_per_day 不能为负数"},
      {R"({"amber":0.3,"red":0.2})", "red 不能小于 amber"},
      {R"({"amber":0.3,"red":0.3})", nullptr},
      {R"({"amber":0,"red":0})", nullptr},
      {R"({"amber":"0.2"})", "amber 必须是数字"},
      {R"({"amber":1e13})", "amber 超出范围"},
      {R"({"ambre":0.2})", "未知的成员: ambre"},
      {R"({"sensor_id":8})", "sensor_id 与路径"},
      {R"({"sensor_id":7})", nullptr},
      {R"({"name":5})", "name 必须是文本"},
      {R"({"name":")" + longName + R"("})", "name 超过 100 个字符"},
      {R"({"name":")" + chineseName100 + R"("})", nullptr},
      {R"({"name":"a\nb"})", "name 含有控制字符"},
      {R"({"unit":"millimetres each"})", nullptr},
      {R"({"unit":"millimetres, each"})", "unit 超过 16 个字符"},
      {R"({"location":"\u0007"})", "location 含有控制字符"},
      {R"({"baseline":[1,2,3]})", "baseline 必须是含 x、y、z 的对象"},
      {R"({"baseline":{"x":1,"y":2}})", "baseline 必须含有 x、y、z 三个数字"},
      {R"({"baseline":{"x":1,"y":2,"w":3}})", "baseline 含有未知的成员: w"},
      {R"({"baseline":{"x":1,"y":"2","z":3}})", "baseline.y 必须是数字"},
      {R"({"baseline":{"x":1e16,"y":2,"z":3}})", "baseline.x 超出范围"},
      {R"({"baseline_reading_id":1.5})", "baseline_reading_id 必须是整数"},
      {R"({"baseline_reading_id":18446744073709551615})", "baseline_reading_id 必须是整数"},
      {R"({"baseline_reading_id":42})", nullptr},
      {R"({"hysteresis":0.01,"hold":3,"no_data_after":600,"muted_until":null})", nullptr},
      {R"({"hysteresis":-0.01})", "hysteresis 不能为负数"},
      {R"({"hold":0})", "hold 应在 1 到 100000 之间"},
      {R"({"hold":100001})", "hold 应在 1 到 100000 之间"},
      {R"({"hold":2.5})", "hold 必须是整数"},
      {R"({"hold":"2"})", "hold 必须是整数"},
      {R"({"hold":2.0})", nullptr},
      {R"({"no_data_after":0})", nullptr},
      {R"({"no_data_after":-1})", "no_data_after 应在 0 到"},
      {R"({"muted_until":"2027-01-02T18:00:00+08:00"})", nullptr},
      {R"({"muted_until":"2027-01-02T10:00:00.25Z"})", nullptr},
      {R"({"muted_until":"2027-01-02 10:00:00"})", "muted_until 必须是 RFC 3339 时间"},
      {R"({"muted_until":"2027-01-02T10:00:00"})", "muted_until 必须是 RFC 3339 时间"},
      {R"({"muted_until":"2027-02-30T10:00:00Z"})", "muted_until 必须是 RFC 3339 时间"},
      {R"({"muted_until":1767000000})", "muted_until 必须是 RFC 3339 时间"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The path's ID is 7 in every case, which is why a sensor_id of 8 is refused and 7 passes.
    Result<SettingsUpdate> u = ParseSensorSettingsBody(7, c.body);
    if (!c.text) {
      EXPECT_TRUE(u.ok()) << u.status().message();
    } else {
      // The case ends here if the body was accepted, before the refusal's text is looked at.
      ASSERT_FALSE(u.ok());
      EXPECT_THAT(u.status().message(), HasSubstr(c.text));
    }
  }
}

TEST(SensorSettingsBody, TheJudgementMembersAreKept) {
  Result<SettingsUpdate> u = ParseSensorSettingsBody(
      7, R"({"hysteresis":0.02,"hold":3,"no_data_after":900,"muted_until":"2027-01-02T18:00:00+08:00"})");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ(u->settings.hysteresis, 0.02);
  EXPECT_EQ(u->settings.hold, 3);
  EXPECT_EQ(u->settings.noDataAfter, 900);
  ASSERT_TRUE(u->settings.mutedUntil);
  // The time keeps the clock and zone it was written with: 18:00 with an offset of 8 * 3600 =
  // 28800 seconds, not 10:00 in UTC.
  EXPECT_EQ(*u->settings.mutedUntil, (DateTime{2027, 1, 2, 18, 0, 0, 0, 8 * 3600}));
  // Times with a zone, fractions and the leap day.
  struct Time {
    // February 29 is valid in 2024 and not in 2023. An offset of -05:30 passes but +24:00 does
    // not, hour 24 is refused, a decimal point needs a digit after it, lower-case t and z are
    // allowed, and nothing may follow the zone.
    const char* text;
    bool ok;
  } times[] = {{"2024-02-29T00:00:00Z", true},  {"2023-02-29T00:00:00Z", false},
               {"2027-01-02T10:00:00-05:30", true}, {"2027-01-02T10:00:00+24:00", false},
               {"2027-01-02T24:00:00Z", false},  {"2027-01-02T10:00:00.Z", false},
               {"2027-01-02t10:00:00z", true},   {"2027-01-02T10:00:00Zx", false}};
  for (const Time& t : times) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(ParseRfc3339(t.text).ok(), t.ok);
  }
}

// The first half sets just the ID, name and update time. Unset texts are written as "" and other
// unset values as null, so a reader finds every member each time.
TEST(SensorSettingsJSON, WritesEveryMemberWithNullsForUnsetValues) {
  SensorSettings s;
  s.sensorID = 7;
  s.name = "A<1>";
  s.updated = DateTime{2026, 5, 1, 10, 20, 30};
  Result<std::string> bare = EncodeSensorSettingsJSON(s);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare.value(),
            R"({"sensor_id":7,"name":"A\u003c1\u003e","location":"","unit":"","baseline":null,)"
            R"("baseline_reading_id":null,"baseline_time":null,"amber":null,"red":null,)"
            R"("rate_per_day":null,"hysteresis":null,"hold":null,"no_data_after":null,)"
            R"("muted_until":null,"updated":"2026-05-01T10:20:30Z"})"
            "\n");
  // Thousandths are turned back into decimals without padding zeros: 123 gives 0.123, -1500 gives
  // -1.5 and 2000 gives 2.
  s.baseline = Baseline{123, -1500, 2000};
  s.baselineReadingID = 99;
  s.baselineTime = DateTime{2026, 4, 30, 8, 0, 0};
  s.amber = 0.2;
  s.red = 0.35;
  s.ratePerDay = 0.05;
  s.hysteresis = 0.01;
  s.hold = 3;
  // Zero is a set value here and must be written as 0, not as null.
  s.noDataAfter = 0;
  s.mutedUntil = DateTime{2026, 5, 2, 8, 0, 0};
  Result<std::string> full = EncodeSensorSettingsListJSON({s});
  ASSERT_TRUE(full.ok());
  EXPECT_THAT(full.value(), HasSubstr(R"("baseline":{"x":0.123,"y":-1.5,"z":2},)"
                                      R"("baseline_reading_id":99,)"
                                      R"("baseline_time":"2026-04-30T08:00:00Z",)"
                                      R"("amber":0.2,"red":0.35,"rate_per_day":0.05,)"
                                      R"("hysteresis":0.01,"hold":3,"no_data_after":0,)"
                                      R"("muted_until":"2026-05-02T08:00:00Z")"));
  EXPECT_EQ(full.value().front(), '[');
  Result<std::string> none = EncodeSensorSettingsListJSON({});
  ASSERT_TRUE(none.ok());
  // An empty list is still an array, with the same closing newline as the other texts.
  EXPECT_EQ(none.value(), "[]\n");
}

}  // namespace
