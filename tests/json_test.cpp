/*
 * Checks the JSON writers at two levels: value writers that append a number, string or time to a
 * caller's string, and body encoders that return whole documents or a failure. Fixed tables pin
 * the exact text at the edges, and seeded random runs compare the writers with an independent
 * result: strtod, the general shortest-double writer, or a printf layout. The writers share one
 * contract, tested throughout: text already in the string is kept, and a value JSON cannot hold
 * gives a failed status instead of partial text. The body tests build on the value tests, so when
 * both fail, look at the value writer first.
 */
#include "json.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "status_matchers.h"
#include "test_support.h"

namespace {

// A failed status is reported but does not stop the test, because ASSERT cannot be used in a
// function that returns a value. The text is still returned and compared.
std::string Double(double v) {
  std::string out;
  Status s = AppendJsonDouble(out, v);
  EXPECT_THAT(s, IsOk());
  return out;
}

std::string String(std::string_view v) {
  std::string out;
  AppendJsonString(out, v);
  return out;
}

// The rows sit on both sides of the two layout switches. 1e-6 is still plain, while the next
// double below it becomes 9.999999999999997e-7; 1e21 takes an exponent, while the double just
// below it is written as its 16 shortest digits padded with zeros. Negative zero keeps its sign.
// The literal 9007199254740993.0 has no double of its own and is already 9007199254740992 when the
// writer sees it.
TEST(JsonDouble, ShortestTextInPlainOrExponentLayout) {
  struct Row {
    double value;
    const char* want;
  };
  const Row rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.0, "2"},
      {100.0, "100"},
      {-1.5, "-1.5"},
      {0.123, "0.123"},
      {1004 / 1000.0, "1.004"},
      {12345 / 1000.0, "12.345"},
      {-1 / 1000.0, "-0.001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.2345e-6, "0.0000012345"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1.23456e-8, "1.23456e-8"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {1e100, "1e+100"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {4.35, "4.35"},
      {0.000123, "0.000123"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(Double(row.value), row.want);
  }
}

// Random bit patterns: the text is a JSON number, reads back as the same
// double, and uses the exponent form exactly outside [1e-6, 1e21).
TEST(JsonDouble, RandomValuesRoundTripInTheRightLayout) {
  // The generator's sequence is fixed by the standard, so a constant seed makes a failing value
  // come back on the next run.
  std::mt19937_64 rng(20261220);
  // Both patterns reject leading zeros and a fraction ending in zero, so "01", "1.0" and "1.50"
  // fail. The exponent form also demands a sign and no padding: "1e-7" matches, "1e-07" does not.
  const std::regex plain(R"(-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?)");
  const std::regex exponent(R"(-?[1-9](\.[0-9]*[1-9])?e[+-][1-9][0-9]*)");
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    // Copying the bytes reinterprets the bits without breaking aliasing rules. Uniform bits spread
    // the values over the whole exponent range, which uniform doubles would not.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text;
    ASSERT_TRUE(AppendJsonDouble(text, v).ok());
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const double mag = std::fabs(v);
    // Zero needs its own test: it is below 1e-6 but is written as "0", not with an exponent.
    const bool wantPlain = mag == 0 || (mag >= 1e-6 && mag < 1e21);
    ASSERT_TRUE(std::regex_match(text, wantPlain ? plain : exponent)) << text;
    ++checked;
  }
  // One pattern in 2048 has the exponent of NaN or infinity, so about 98 of the 200000 are
  // skipped. The floor catches a loop that skips far more and so tests little.
  EXPECT_GT(checked, 190000);
}

// Stored readings are whole thousandths and take a fast path; it must give
// exactly the general shortest text.
TEST(JsonDouble, ThousandthsMatchTheGeneralShortestText) {
  std::mt19937_64 rng(1004);
  std::vector<int64_t> ks;
  for (int64_t k = -300000; k <= 300000; ++k) ks.push_back(k);
  // The remainder runs from 0 to 1999999999999998, so the shifted value covers -999999999999999 to
  // 999999999999999. The cast comes before the subtraction to keep it signed.
  for (int i = 0; i < 200000; ++i) ks.push_back(static_cast<int64_t>(rng() % 1999999999999999) - 999999999999999);
  for (int64_t k : {int64_t(999999999999999), int64_t(-999999999999999), int64_t(1000000000000000),
                    int64_t(100000000000000), int64_t(123456789012345)})
    ks.push_back(k);
  for (int64_t k : ks) {
    // Each k here is below 2^53 and converts exactly, so the division rounds just once and yields
    // the double nearest to the decimal k/1000.
    const double v = static_cast<double>(k) / 1000.0;
    std::string fast, general;
    ASSERT_TRUE(AppendJsonDouble(fast, v).ok());
    ASSERT_TRUE(json_internal::AppendShortestDouble(general, v).ok());
    ASSERT_EQ(fast, general) << k;
  }
}

// Doubles next to whole thousandths, and thousandths at the end of the
// fast path's range, leave it for the general text.
TEST(JsonDouble, NearlyThousandthsTakeTheGeneralText) {
  std::mt19937_64 rng(2027);
  std::vector<double> vs;
  for (int i = 0; i < 100000; ++i) {
    // Gives whole thousandths from -1000000 to 1000000. The neighbours one step up and down, and
    // the point half a thousandth away, must not be rounded back to the thousandth: next to 0.123
    // the text needs its full digits, not "0.123".
    const double v = static_cast<double>(static_cast<int64_t>(rng() % 2000000001) - 1000000000) / 1000.0;
    vs.push_back(std::nextafter(v, HUGE_VAL));
    vs.push_back(std::nextafter(v, -HUGE_VAL));
    vs.push_back(v + 0.0005);
  }
  for (double v : {999999999999.9995, 999999999999.999, 1e12, -1e12, 999999999999.99951,
                   0.0005, -0.0005, 0.0004999, 5e-324})
    vs.push_back(v);
  for (double v : vs) {
    std::string fast, general;
    ASSERT_TRUE(AppendJsonDouble(fast, v).ok());
    ASSERT_TRUE(json_internal::AppendShortestDouble(general, v).ok());
    ASSERT_EQ(fast, general) << v;
  }
}

// Whole thousandths written in integer arithmetic give exactly the text of
// the double they stand for, as it was written before.
std::string ThousandthsAsDouble(int64_t k) {
  std::string out;
  // Beyond 2^53 the cast rounds before the division does, and the expected text includes both
  // roundings. For k = 9007199254740993 the cast gives 9007199254740992, hence
  // "9007199254740.992".
  EXPECT_TRUE(json_internal::AppendShortestDouble(out, static_cast<double>(k) / 1000.0).ok());
  return out;
}

TEST(JsonThousandths, Table) {
  struct Case {
    int64_t k;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.001"},
      {-1, "-0.001"},
      {10, "0.01"},
      {100, "0.1"},
      {123, "0.123"},
      {-1500, "-1.5"},
      {2000, "2"},
      {1004, "1.004"},
      {-1000, "-1"},
      {999999, "999.999"},
      {1000010, "1000.01"},
      {999999999999999, "999999999999.999"},
      {-999999999999999, "-999999999999.999"},
      {1000000000000000, "1000000000000"},
      {1000000000000001, "1000000000000.001"},
      {9007199254740993, "9007199254740.992"},  // past 2^53: the double's own text
      {std::numeric_limits<int64_t>::max(), "9223372036854776"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854776"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    // The leading bracket shows that the writer appends and leaves earlier text alone.
    std::string out = "[";
    AppendJsonThousandths(out, c.k);
    EXPECT_EQ(out, std::string("[") + c.text);
    // Checks the table itself against the double's text, so a wrong row cannot pass by agreeing
    // with a wrong writer.
    EXPECT_EQ(out.substr(1), ThousandthsAsDouble(c.k));
  }
}

TEST(JsonThousandths, EveryValueNearZeroAndAtEveryPowerOfTenAndRandomOnesMatchTheDoubleText) {
  std::vector<int64_t> ks;
  for (int64_t k = -1000000; k <= 1000000; ++k) ks.push_back(k);
  // Around each power of ten the number of digits changes, and 1000 steps either way cover each
  // possible fraction there. The break must come before the next multiplication, since 10^19 would
  // overflow a signed 64-bit integer.
  for (int64_t p = 1000;; p *= 10) {
    for (int64_t d = -1000; d <= 1000; ++d) {
      ks.push_back(p + d);
      ks.push_back(-p - d);
    }
    if (p > std::numeric_limits<int64_t>::max() / 10) break;  // 10^18 is the last
  }
  for (int64_t k : {int64_t(1) << 53, (int64_t(1) << 53) + 1, -(int64_t(1) << 53) - 1,
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::min() + 1})
    ks.push_back(k);
  // Random values over the whole signed 64-bit range, every magnitude alike.
  std::mt19937_64 rng(26);
  for (int i = 0; i < 1000000; ++i) {
    const int bits = static_cast<int>(rng() % 64);
    // Keeps bits + 1 random bits: a shift of 63 leaves 0 or 1, a shift of 0 leaves the full 64
    // bits. Without this, nearly all values would be huge and short numbers would go untested.
    int64_t k = static_cast<int64_t>(rng() >> (63 - bits));
    // The complement flips the sign as -k - 1, so 5 becomes -6. Unlike negation it cannot overflow
    // on the smallest value.
    if (rng() & 1) k = ~k;
    ks.push_back(k);
  }
  for (int64_t k : ks) {
    std::string out;
    AppendJsonThousandths(out, k);
    ASSERT_EQ(out, ThousandthsAsDouble(k)) << k;
  }
}

// The writer must refuse before it touches the string, so the "x" already there survives alone.
// The messages are compared word for word and name the value, including the sign of an infinity.
TEST(JsonDouble, NotANumberAndInfinitiesFailAndWriteNothing) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out = "x";
    Status s = AppendJsonDouble(out, v);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(out, "x");
  }
  std::string out;
  EXPECT_EQ(AppendJsonDouble(out, std::nan("")).message(), "不支持的数值: NaN");
  EXPECT_EQ(AppendJsonDouble(out, -INFINITY).message(), "不支持的数值: -Inf");
}

TEST(JsonString, Escapes) {
  struct Row {
    // A std::string rather than a char pointer, so that a row can contain a NUL byte; that row
    // passes its length, 3, explicitly.
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f ~", "\"\x7f ~\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},
      {"刚刚", "\"刚刚\""},
      {"5分钟前", "\"5分钟前\""},
      {"\U0001F600é", "\"\U0001F600é\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(String(row.in), row.want);
  }
}

TEST(JsonString, InvalidUtf8BecomesOneReplacementPerByte) {
  struct Row {
    const char* label;
    std::string in;
    std::string want;
  };
  const Row rows[] = {
      {"lone byte", "\xff", R"("\ufffd")"},
      {"stray continuation", "a\x80z", R"("a\ufffdz")"},
      {"truncated three-byte", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"truncated at the end", "\xe4\xb8\xad\xe4", "\"\xe4\xb8\xad\\ufffd\""},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"F5 lead", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lead then ASCII", "\xe4<", R"("\ufffd\u003c")"},
      {"valid after invalid", "\xfe\xe4\xb8\xad", "\"\\ufffd\xe4\xb8\xad\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(String(row.in), row.want);
  }
}

// The clock fields are written as they stand and the offset is only appended, never applied:
// 10:20:30 at 8 * 3600 seconds stays 10:20:30 with +08:00. A fraction loses its trailing zeros, so
// 120000000 nanoseconds give .12, and a zero fraction has no dot. A default DateTime is the first
// day of year 1.
TEST(JsonDateTime, Rfc3339WithTrimmedFractionAndOffset) {
  struct Row {
    DateTime t;
    const char* want;
  };
  const Row rows[] = {
      {MakeDateTime(2025, 5, 1, 10, 20, 30), R"("2025-05-01T10:20:30Z")"},
      {DateTime{}, R"("0001-01-01T00:00:00Z")"},
      {MakeDateTime(0, 1, 1, 0, 0, 0), R"("0000-01-01T00:00:00Z")"},
      {MakeDateTime(9999, 12, 31, 23, 59, 59, 999999999), R"("9999-12-31T23:59:59.999999999Z")"},
      {MakeDateTime(2025, 5, 1, 10, 20, 30, 120000000), R"("2025-05-01T10:20:30.12Z")"},
      {MakeDateTime(2025, 5, 1, 10, 20, 30, 1), R"("2025-05-01T10:20:30.000000001Z")"},
      {MakeDateTime(2025, 5, 1, 10, 20, 30, 500000000, 8 * 3600), R"("2025-05-01T10:20:30.5+08:00")"},
      {MakeDateTime(2025, 1, 2, 3, 4, 5, 0, -(5 * 3600 + 30 * 60)), R"("2025-01-02T03:04:05-05:30")"},
      {MakeDateTime(2025, 1, 2, 3, 4, 5, 0, 3600 + 45 * 60), R"("2025-01-02T03:04:05+01:45")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::string out;
    ASSERT_TRUE(AppendJsonDateTime(out, row.t).ok());
    EXPECT_EQ(out, row.want);
  }
}

// Every field over its whole range, against a layout made with printf.
TEST(JsonDateTime, RandomValuesMatchThePrintfLayout) {
  std::mt19937_64 rng(3339);
  for (int i = 0; i < 200000; ++i) {
    DateTime t;
    t.year = static_cast<int>(rng() % 10000);
    t.month = static_cast<int>(rng() % 12 + 1);
    // The day ignores the month, so 31 February occurs; the writer is expected to print fields,
    // not to check the calendar.
    t.day = static_cast<int>(rng() % 31 + 1);
    t.hour = static_cast<int>(rng() % 24);
    t.minute = static_cast<int>(rng() % 60);
    t.second = static_cast<int>(rng() % 60);
    // A third of the values are forced to zero, because a random draw would almost never reach the
    // form without a fraction. The offset below is treated the same way for the Z form.
    t.nanosecond = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % 1000000000);
    // The subtraction wraps in unsigned arithmetic and the cast turns it back into a negative
    // number. The range is -86399 to 86398, just under a day either way.
    t.utcOffsetSeconds = rng() % 3 == 0 ? 0 : static_cast<int32_t>(rng() % (2 * 86399) - 86399);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "\"%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                          t.day, t.hour, t.minute, t.second);
    std::string expected(buf, n);
    if (t.nanosecond != 0) {
      // Prints the dot and nine digits, then drops trailing zeros. The value is not zero here, so
      // at least one digit remains.
      n = std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
      while (buf[n - 1] == '0') --n;
      expected.append(buf, n);
    }
    if (t.utcOffsetSeconds == 0) {
      expected += 'Z';
    } else {
      // Leftover seconds are dropped, while the sign comes from the full offset: -90 gives -00:01
      // and -30 gives -00:00. Z is reserved for an offset of exactly zero.
      const int minutes = std::abs(t.utcOffsetSeconds) / 60;
      n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.utcOffsetSeconds < 0 ? '-' : '+',
                        minutes / 60, minutes % 60);
      expected.append(buf, n);
    }
    expected += '"';
    std::string out;
    ASSERT_TRUE(AppendJsonDateTime(out, t).ok());
    ASSERT_EQ(out, expected);
  }
}

// Years 0 and 9999 are accepted in the table above; -1 and 10000 are the first beyond them. The
// string stays empty, so the year is refused before even the opening quote is written.
TEST(JsonDateTime, YearOutsideFourDigitsFails) {
  for (int year : {-1, 10000, 275760}) {
    SCOPED_TRACE(year);
    std::string out;
    Status s = AppendJsonDateTime(out, MakeDateTime(year, 1, 1, 0, 0, 0));
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "时间的年份超出范围 [0,9999]: " + std::to_string(year));
    EXPECT_EQ(out, "");
  }
}

// No value and an empty list are different answers, null and []. Each body ends with a newline,
// which is part of the compared text.
TEST(JsonBodies, ReadingsAsArrayNullOrEmpty) {
  EXPECT_EQ(EncodeSensorDataJSON(std::nullopt).value(), "null\n");
  EXPECT_EQ(EncodeSensorDataJSON(std::vector<SensorData>{}).value(), "[]\n");

  std::vector<SensorData> rows(2);
  rows[0] = {42, 7, 123 / 1000.0, -1500 / 1000.0, 2000 / 1000.0, MakeDateTime(2025, 5, 1, 10, 20, 30)};
  rows[1] = {41, -3, 0, -0.001, 1e-7, MakeDateTime(2025, 5, 1, 10, 20, 29, 250000000)};
  EXPECT_EQ(EncodeSensorDataJSON(rows).value(),
            R"([{"id":42,"sensor_id":7,"x":0.123,"y":-1.5,"z":2,"timestamp":"2025-05-01T10:20:30Z"},)"
            R"({"id":41,"sensor_id":-3,"x":0,"y":-0.001,"z":1e-7,"timestamp":"2025-05-01T10:20:29.25Z"}])"
            "\n");
}

TEST(JsonBodies, AnUnwritableReadingFailsTheWholeBody) {
  std::vector<SensorData> rows(2);
  // The bad value is in the second row, so a good row has already been encoded when the failure
  // comes; the caller still gets an error and no text.
  rows[1].Z = std::numeric_limits<double>::infinity();
  Result<std::string> r = EncodeSensorDataJSON(rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "不支持的数值: +Inf");

  // Made writable again, so that the year is the one thing left that can fail.
  rows[1].Z = 0;
  rows[1].Timestamp.year = 10000;
  EXPECT_FALSE(EncodeSensorDataJSON(rows).ok());

  // A later value that is written fine does not hide an earlier failure.
  rows[1].Timestamp.year = 2025;
  rows[1].X = std::nan("");
  rows[1].Y = 0.1234567891;
  r = EncodeSensorDataJSON(rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "不支持的数值: NaN");
}

// Longest text is a matter of layout, not size: 17 digits just above 1e-6 stay plain and take 25
// characters, more than the 24 of the exponent value in z. A change to number layouts may
// therefore change which values belong here.
TEST(JsonBodies, LongestRowsComeOutWhole) {
  // Every field at its longest text: the body matches the value writers.
  SensorData d{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
               -1.2345678901234567e-6, -1.2345678901234567e20, -2.2250738585072014e-308,
               MakeDateTime(9999, 12, 31, 23, 59, 59)};
  d.Timestamp.nanosecond = 123456789;
  d.Timestamp.utcOffsetSeconds = -(23 * 3600 + 59 * 60);
  std::string row = "{\"id\":";
  AppendJsonInt(row, d.ID);
  row += ",\"sensor_id\":";
  AppendJsonInt(row, d.SensorID);
  for (auto [name, v] : {std::pair{",\"x\":", d.X}, {",\"y\":", d.Y}, {",\"z\":", d.Z}}) {
    row += name;
    ASSERT_TRUE(AppendJsonDouble(row, v).ok());
  }
  row += ",\"timestamp\":";
  ASSERT_TRUE(AppendJsonDateTime(row, d.Timestamp).ok());
  row += "}";
  // The key "x": is four characters long, so the number must start right after it. This confirms
  // that x really came out in the long plain form.
  EXPECT_EQ(row.find("-0.0000012345678901234567"), row.find("\"x\":") + 4) << row;

  // Enough rows of the longest kind to fill the writer's row buffer twice over.
  for (size_t n : {1, 3, 40}) {
    SCOPED_TRACE(n);
    Result<std::string> body = EncodeSensorDataJSON(std::vector<SensorData>(n, d));
    ASSERT_TRUE(body.ok());
    std::string expected = "[" + row;
    for (size_t i = 1; i < n; ++i) expected += "," + row;
    EXPECT_EQ(body.value(), expected + "]\n");
  }
}

// Ids are written as integers; going through a double would turn 9223372036854775807 into
// 9223372036854775808.
TEST(JsonBodies, SensorIDs) {
  EXPECT_EQ(EncodeSensorIDsJSON(std::nullopt).value(), "null\n");
  EXPECT_EQ(EncodeSensorIDsJSON(std::vector<int64_t>{}).value(), "[]\n");
  EXPECT_EQ(EncodeSensorIDsJSON(std::vector<int64_t>{INT64_MIN, -3, 0, 7, INT64_MAX}).value(),
            "[-9223372036854775808,-3,0,7,9223372036854775807]\n");
}

// Keys come out in alphabetical order, which is not the order of the initialisers below. The
// second entry leaves out its last initialiser and so is written with open false. Times keep their
// own offset instead of being converted to UTC.
TEST(JsonBodies, ClientsWithMembersInNameOrder) {
  EXPECT_EQ(EncodeClientsJSON({}).value(), "[]\n");

  ClientSnapshotEntry v4{"127.0.0.1:5000", "127.0.0.1", "5000",
                         MakeDateTime(2025, 5, 1, 18, 20, 30, 123456789, 8 * 3600), true, "刚刚",
                         true};
  ClientSnapshotEntry v6{"[fe80::1%lo]:58896", "fe80::1%lo", "58896",
                         MakeDateTime(2025, 5, 1, 18, 0, 0, 0, 8 * 3600), false, "20分钟前"};
  EXPECT_EQ(EncodeClientsJSON({v4, v6}).value(),
            R"([{"address":"127.0.0.1:5000","ip":"127.0.0.1","isOnline":true,)"
            R"("lastSeen":"2025-05-01T18:20:30.123456789+08:00","lastSeenFormatted":"刚刚","open":true,)"
            R"("port":"5000"},)"
            R"({"address":"[fe80::1%lo]:58896","ip":"fe80::1%lo","isOnline":false,)"
            R"("lastSeen":"2025-05-01T18:00:00+08:00","lastSeenFormatted":"20分钟前","open":false,)"
            R"("port":"58896"}])"
            "\n");

  v6.lastSeen.year = -5;
  EXPECT_FALSE(EncodeClientsJSON({v4, v6}).ok());
}

}  // namespace

TEST(JsonBodies, SeriesNullOrBucketsAndNoPartialText) {
  EXPECT_EQ(EncodeSeriesJSON(std::nullopt).value(), "null\n");
  // A default start is 1 January of year 1, so setting the year alone gives the 2026-01-01 in the
  // expected text.
  SeriesBucket b;
  b.start.year = 2026;
  b.end.year = 2026;
  b.count = 1;
  b.x.avg = 0.5;
  b.z.avg = -1.0 / 3;
  EXPECT_EQ(EncodeSeriesJSON(std::vector<SeriesBucket>{b}).value(),
            R"([{"start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:00Z","count":1,)"
            R"("x":{"first":0,"min":0,"max":0,"last":0,"avg":0.5},)"
            R"("y":{"first":0,"min":0,"max":0,"last":0,"avg":0},)"
            R"("z":{"first":0,"min":0,"max":0,"last":0,"avg":-0.3333333333333333},"change":null,"axis":null,"rate_per_day":null}])"
            "\n");
  // Changes are whole thousandths, so 353 is written as 0.353, whereas the rates below are plain
  // doubles. The axis is not set here, yet it appears as "y", the one with the largest change;
  // without changes it was null.
  b.change = std::array<int64_t, 3>{-1, 353, 0};
  b.ratePerDay = std::array<double, 3>{0.5, -0.125, 0};
  EXPECT_EQ(EncodeSeriesJSON(std::vector<SeriesBucket>{b}).value(),
            R"([{"start":"2026-01-01T00:00:00Z","end":"2026-01-01T00:00:00Z","count":1,)"
            R"("x":{"first":0,"min":0,"max":0,"last":0,"avg":0.5},"y":{"first":0,"min":0,"max":0,"last":0,"avg":0},)"
            R"("z":{"first":0,"min":0,"max":0,"last":0,"avg":-0.3333333333333333},)"
            R"("change":{"x":-0.001,"y":0.353,"z":0},"axis":"y","rate_per_day":{"x":0.5,"y":-0.125,"z":0}}])"
            "\n");
  b.ratePerDay = std::array<double, 3>{0, std::nan(""), 0};
  EXPECT_FALSE(EncodeSeriesJSON(std::vector<SeriesBucket>{b}).ok());
  // Removes the bad rate, so that the next failure can come only from the NaN in z.
  b.ratePerDay.reset();
  b.z.last = std::nan("");
  EXPECT_FALSE(EncodeSeriesJSON(std::vector<SeriesBucket>{b, b}).ok());
}
