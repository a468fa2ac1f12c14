/*
 * Runs parseData on tables of chunks and compares the whole result, on success and on failure. A
 * record is an id, a colon and three decimal numbers separated by commas, and the first complete
 * one found anywhere in the chunk is taken. The tests expect correctly rounded doubles down to the
 * last bit, including the sign of zero. A failed parse must give a precise message and leave the
 * id and all three values at zero. Chunks without a record and records with numbers out of range
 * fail with different messages.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "record_parser.h"
#include "status_matchers.h"

namespace {

using namespace std::string_literals;

// One chunk that must parse, with the values expected from it. The label names the case in a
// failure.
struct Accepted {
  std::string label;
  std::string chunk;
  int64_t id;
  double x, y, z;
};

// The sign is compared separately because 0.0 == -0.0 holds in floating-point arithmetic, so
// equality alone would let a lost minus pass.
void ExpectSameDouble(double want, double got, const char* axis) {
  // Bit-exact: correctly rounded values, and the sign of a zero matters.
  EXPECT_EQ(std::signbit(want), std::signbit(got)) << axis;
  EXPECT_EQ(want, got) << axis;
}

TEST(ParseData, AcceptsRecords) {
  // With 400 zeros after the point, a following 1 stands for 1e-401. That is far below the
  // smallest double, so it reads as zero and keeps its sign.
  const std::string zeros400(400, '0');
  // The long fraction in the tie rows is 1 + 2^-53, exactly halfway between 1 and the next double.
  // It rounds to the even neighbour, 1.0. A single 1 placed 5000 zeros later puts it above the
  // middle, and the result becomes 1.0000000000000002, so no digit may be cut off. Likewise 3e-324
  // is above half of the smallest subnormal and rounds up to it.
  const std::vector<Accepted> cases = {
      {"plain with line feed", "7:0.123,-1.500,2.000\n", 7, 0.123, -1.5, 2.0},
      {"blank after commas", "12:1.5, 2.5, 3.5", 12, 1.5, 2.5, 3.5},
      {"white space spans lines", "12:1.5,2.5,\n\t3.5", 12, 1.5, 2.5, 3.5},
      {"all five white-space bytes", "1:1.0, \t\n\f\r2.0,3.0", 1, 1.0, 2.0, 3.0},
      {"leading text, minus not part of id", "Sensor-7:1.0,2.0,3.0", 7, 1.0, 2.0, 3.0},
      {"leading zeros, trailing text", "S007:1.0,2.0,3.0;end", 7, 1.0, 2.0, 3.0},
      {"record begins at the second number", "1:2:1.0,2.0,3.0", 2, 1.0, 2.0, 3.0},
      {"only the first record", "1:1.0,2.0,3.0\n2:4.0,5.0,6.0", 1, 1.0, 2.0, 3.0},
      {"trailing letter", "5:1.0,2.0,3.25x", 5, 1.0, 2.0, 3.25},
      {"second full stop ends Z", "5:1.0,2.0,3.2.5", 5, 1.0, 2.0, 3.2},
      {"first candidate incomplete", "1:1.0,2.0 9:1.0,2.0,3.0", 9, 1.0, 2.0, 3.0},
      {"negative zero kept", "3:-0.0,0.0,0.0", 3, -0.0, 0.0, 0.0},
      {"id at int64 max", "9223372036854775807:1.0,2.0,3.0", INT64_MAX, 1.0, 2.0, 3.0},
      {"id zero", "0:1.0,2.0,3.0", 0, 1.0, 2.0, 3.0},
      {"NUL bytes around", "\0\0"s + "4:1.5,2.5,3.5" + "\0x"s, 4, 1.5, 2.5, 3.5},
      {"invalid UTF-8 around",
       "\xFF\xFE\xE4\xB8"
       "4:1.5,2.5,3.5\xC3",
       4, 1.5, 2.5, 3.5},
      {"underflow reads as zero", "1:0." + zeros400 + "1,-0." + zeros400 + "1,1.0", 1, 0.0, -0.0,
       1.0},
      {"smallest subnormal from a rounded tiny value", "1:0." + std::string(323, '0') + "3,1.0,1.0",
       1, 4.9406564584124654e-324, 1.0, 1.0},
      {"subnormal kept", "1:0." + std::string(322, '0') + "5,1.0,1.0", 1, 4.9406564584124654e-323,
       1.0, 1.0},
      {"largest finite double in full",
       "1:179769313486231570814527423731704356798070567525844996598917476803157260780028538760589"
       "558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076"
       "245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
       "168738177180919299881250404026184124858368.0,1.0,1.0",
       1, DBL_MAX, 1.0, 1.0},
      {"ties to even over many digits",
       "1:1.00000000000000011102230246251565404236316680908203125,"
       "1.0,1.0",
       1, 1.0, 1.0, 1.0},
      {"a trailing 1 far away breaks the tie",
       "1:1.00000000000000011102230246251565404236316680908203125" + std::string(5000, '0') +
           "1,1.0,1.0",
       1, 1.0000000000000002, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedReading r = parseData(c.chunk);
    // Stops the test at the first chunk that fails to parse, since the values would all be zero
    // and say nothing.
    ASSERT_THAT(r.err, IsOk());
    EXPECT_EQ(c.id, r.sensorID);
    ExpectSameDouble(c.x, r.x, "x");
    ExpectSameDouble(c.y, r.y, "y");
    ExpectSameDouble(c.z, r.z, "z");
  }
}

TEST(ParseData, RejectsNonRecordsQuotingTheWholeChunk) {
  // White space is allowed after a comma and nowhere else inside a record. Each number needs
  // digits on both sides of its full stop, so "1", ".5", "5." and "1e3" do not qualify. A record
  // split over two chunks is not put together here: the first half is rejected on its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"blanks around the colon", "7 : 1.0,2.0,3.0"},
      {"blank before a comma", "7:1.0 ,2.0,3.0"},
      {"whole numbers", "7:1,2,3"},
      {"plus sign", "7:+1.0,2.0,3.0"},
      {"value begins with a full stop", "7:1.0,2.0,.5"},
      {"value ends with a full stop", "7:1.0,2.0,5."},
      {"exponent", "7:1e3,2.0,3.0"},
      {"comma as decimal mark", "7:1,0,2,0,3,0"},
      {"vertical tab is no white space", "7:1.0,\v2.0,3.0"},
      {"no-break space is no white space",
       "7:1.0,\xC2\xA0"
       "2.0,3.0"},
      {"fullwidth digits", "\xEF\xBC\x97:1.0,2.0,3.0"},
      {"lone line feed", "\n"},
      {"empty", ""},
      {"NUL inside the record", "7:1.0,2\0.0,3.0"s},
      {"split record, first half", "7:1.0,2.0,"},
  };
  for (const auto& [label, chunk] : cases) {
    SCOPED_TRACE(label);
    ParsedReading r = parseData(chunk);
    ASSERT_FALSE(r.err.ok());
    // The message repeats the chunk byte for byte, including NUL and invalid UTF-8. Whoever logs
    // it has to escape it first.
    EXPECT_EQ("数据格式不正确: " + chunk, r.err.message());
    EXPECT_EQ(0, r.sensorID);
    EXPECT_EQ(0.0, r.x);
    EXPECT_EQ(0.0, r.y);
    EXPECT_EQ(0.0, r.z);
  }
}

TEST(ParseData, OutOfRangeNumbersFailInOrder) {
  // Twenty digits exceed the int64 maximum, which has nineteen.
  const std::string nines20(20, '9');
  // 400 digits before the point exceed the double range, which ends near 1.8e308.
  const std::string big = std::string(400, '9') + ".0";
  // Exactly halfway between the largest double and 2^1024: rounds (to even) to infinity.
  const std::string halfway =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649"
      "017977587207096330286416692887910946555547851940402630657488671505820681908902000708383"
      "676273854845817711531764475730270069855571366959622842914819860834936475292719074168444"
      "365510704342711559699508093042880177904174497792.0";
  // These chunks have the form of a record but hold a number that does not fit. want is the full
  // message, with the text of the number in quotes.
  struct Case {
    std::string label, chunk, want;
  };
  // The numbers are converted in the order id, X, Y, Z, and the first failure decides the message.
  // The second row has a bad id and a bad X and reports the id, and the Y row has a bad Z as well
  // and reports Y.
  const std::vector<Case> cases = {
      {"id one past int64 max", "9223372036854775808:1.0,2.0,3.0",
       "解析传感器ID失败: \"9223372036854775808\": value out of range"},
      {"id of twenty nines wins over a bad X", nines20 + ":" + big + ",2.0,3.0",
       "解析传感器ID失败: \"" + nines20 + "\": value out of range"},
      {"X of 400 digits", "1:" + big + ",2.0,3.0",
       "解析X值失败: \"" + big + "\": value out of range"},
      {"negative X of 400 digits", "1:-" + big + ",2.0,3.0",
       "解析X值失败: \"-" + big + "\": value out of range"},
      {"X at the halfway point to infinity", "1:" + halfway + ",2.0,3.0",
       "解析X值失败: \"" + halfway + "\": value out of range"},
      {"Y", "1:1.0," + big + "," + big, "解析Y值失败: \"" + big + "\": value out of range"},
      {"Z", "1:1.0,2.0," + big, "解析Z值失败: \"" + big + "\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedReading r = parseData(c.chunk);
    ASSERT_FALSE(r.err.ok());
    EXPECT_EQ(c.want, r.err.message());
    // The fields are zero even when an earlier number was converted. In the Z row the id 1 and the
    // values 1.0 and 2.0 were fine, but none of them may show in the result.
    EXPECT_EQ(0, r.sensorID);
    EXPECT_EQ(0.0, r.x);
    EXPECT_EQ(0.0, r.y);
    EXPECT_EQ(0.0, r.z);
  }
}

}  // namespace
