// Plain data types shared across modules: date-times, stored readings and the
// client registry's snapshot entries. Value types with no locking of their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// A calendar date-time with nanoseconds and a fixed offset from UTC.
// The zero value (0001-01-01 00:00:00 UTC) stands for "no bound" in queries.
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int32_t utcOffsetSeconds = 0;  // 0 means UTC, rendered as "Z"

  bool IsZero() const {
    return year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
           nanosecond == 0 && utcOffsetSeconds == 0;
  }
  bool operator==(const DateTime&) const = default;
};

// One stored reading. X, Y, Z are whole thousandths divided by 1000.0.
struct SensorData {
  int64_t ID = 0;
  int64_t SensorID = 0;
  double X = 0;
  double Y = 0;
  double Z = 0;
  DateTime Timestamp;
};

// One time bucket of a sensor's series: the readings from `start` up to but
// not including `end` (the last bucket of a window also holds its end), with
// each axis's first, lowest, highest and last value and the mean of its
// values. Empty buckets have none.
struct AxisSummary {
  double first = 0;
  double min = 0;
  double max = 0;
  double last = 0;
  double avg = 0;
};
struct SeriesBucket {
  DateTime start;
  DateTime end;
  int64_t count = 0;
  AxisSummary x, y, z;
  // The movement at the bucket's last reading, added by the API layer
  // (movement.h): each axis's change since the sensor's baseline in whole
  // thousandths, and each axis's change per day over the day before it.
  std::optional<std::array<int64_t, 3>> change;
  std::optional<std::array<double, 3>> ratePerDay;
};

// One entry of the client registry's snapshot. The JSON form is a map whose
// members are written sorted by name: address, ip, isOnline, lastSeen,
// lastSeenFormatted, open, port. `isOnline` is "seen in the last 10
// minutes"; `open` says whether the connection still lasts.
struct ClientSnapshotEntry {
  std::string address;
  std::string ip;
  std::string port;
  DateTime lastSeen;  // local wall-clock time with its UTC offset
  bool isOnline = false;
  std::string lastSeenFormatted;
  bool open = false;
};
