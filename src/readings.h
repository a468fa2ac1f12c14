// The readings of the sensor_data table: inserts (plain, with a receipt key,
// a replayed batch), the reading queries of the API and the pure pieces that
// build their statements. The operations are Store's methods (db.h); the free
// functions here forward to the process's store. Any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "status.h"
#include "types.h"

// nullopt is "no list" (no matching row); a list is never empty.
using SensorDataList = std::optional<std::vector<SensorData>>;
using SensorIDList = std::optional<std::vector<int64_t>>;

// What an insert stored: the new row's id and the values in thousandths.
struct StoredReading {
  int64_t ID = 0;
  int64_t SensorID = 0;
  int64_t X = 0, Y = 0, Z = 0;
};

// Inserts one reading with the values stored as whole thousandths. A value
// whose thousandths do not fit a signed 64-bit integer is refused unstored.
// On success `stored`, when given, receives the row's id and thousandths.
Status SaveSensorData(int64_t sensorID, double x, double y, double z,
                      StoredReading* stored = nullptr);
// Newest readings first, at most `limit`; a zero DateTime is no bound, and
// both bounds are inclusive. No list when nothing matched or on an error.
Result<SensorDataList> GetSensorData(int64_t sensorID, int64_t limit, const DateTime& startDate,
                                     const DateTime& endDate);
Result<SensorDataList> GetAllSensorData(int64_t limit, const DateTime& startDate,
                                        const DateTime& endDate);
// The readings of one sensor or of all stamped exactly `at` whose id is
// below `beforeID`, highest id first, at most `limit`: how a long answer
// goes on page by page inside one second that many readings share.
Result<SensorDataList> GetReadingsAtBefore(std::optional<int64_t> sensorID, const DateTime& at,
                                           int64_t beforeID, int64_t limit);
// Distinct sensor numbers, ascending.
Result<SensorIDList> GetAllSensorIDs();
// The reading with row id `id`; nullopt when there is none.
Result<std::optional<SensorData>> GetSensorDataByID(int64_t id);
// The newest reading of every sensor (the highest id among equal newest
// timestamps), ascending by sensor number. No list when the table is empty.
Result<SensorDataList> GetLatestSensorData();

// ---- Readings with a receipt key: the ingestion path and the spool ----

// 16 bytes that name one received reading for good. The table's unique key
// on receipt_key makes a second insert of the same reading a no-op, which is
// how a reading whose first insert had an unknown outcome is stored once.
using ReceiptKey = std::array<uint8_t, 16>;

struct KeyedReading {
  int64_t sensorID = 0;
  int64_t x = 0, y = 0, z = 0;  // whole thousandths
  ReceiptKey key{};
  // The moment of receipt on the database's clock: microseconds since
  // 1970-01-01 00:00:00 as that clock reads (its time zone included).
  int64_t stampMicros = 0;
};

// Inserts one reading with its key; the database stamps the row itself
// (stampMicros is not used). The pool tries a statement that cannot have
// reached the server again, unless `giveUp` is set by then. On failure
// `*connectionFailed` tells a failed or lost connection (no connection, no
// answer in time: the outcome may be unknown) from a refusal by the server.
// On success `stored`, when given, receives the row's id and thousandths.
// Inserts use the pool's places kept for them. With `startBy`, no attempt
// starts after waiting past it for a connection: the insert fails unsent and
// `*waitTimedOut` is set (a busy pool, not a failed database).
Status InsertReading(const KeyedReading& reading, const std::atomic<bool>* giveUp,
                     bool* connectionFailed, StoredReading* stored = nullptr,
                     std::optional<std::chrono::steady_clock::time_point> startBy = std::nullopt,
                     bool* waitTimedOut = nullptr);
// InsertReading for several readings at once: one statement, so one
// transaction and one commit, that stores all of them or none. On success
// `ids`, when given, receives each row's id in the order of `readings` (0
// for every row when the database's id step could not be read).
Status InsertReadings(const std::vector<const KeyedReading*>& readings,
                      const std::atomic<bool>* giveUp, bool* connectionFailed,
                      std::vector<int64_t>* ids,
                      std::optional<std::chrono::steady_clock::time_point> startBy,
                      bool* waitTimedOut);
// Inserts a batch, each row stamped with its stampMicros, as one statement
// (one transaction). A reading whose key is already stored is left as it is.
// Returns how many rows were newly stored.
Result<int64_t> InsertSpooledReadings(const std::vector<KeyedReading>& batch);

// The pure pieces of the readings, public so that tests can check them alone.
namespace store {

constexpr double SCALING_FACTOR = 1000.0;

// x * 1000 rounded to the nearest integer, halves away from zero; an error
// naming the value when the result does not fit a signed 64-bit integer.
Result<int64_t> ToThousandths(double value);
// Stored thousandths as the value they stand for.
inline double FromThousandths(int64_t v) { return static_cast<double>(v) / SCALING_FACTOR; }

// The text a date-time bound is sent as: the UTC date "YYYY-MM-DD", then
// " HH:MM:SS" and a fraction without trailing zeros unless the time is
// exactly midnight. Fails when the UTC year lies outside 1 to 9999.
Result<std::string> DateTimeArgument(const DateTime& t);
// True for the instant 0001-01-01 00:00:00 UTC, whatever its offset.
bool IsZeroInstant(const DateTime& t);

// Statements the store sends as they are, for tools that measure the
// database alone (the reading queries come from BuildReadingsQuery).
inline constexpr std::string_view kInsertText =
    "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value) VALUES (?, ?, ?, ?)";
// The devices' insert: a reading with its receipt key.
inline constexpr std::string_view kKeyedInsertText =
    "INSERT INTO sensor_data (sensor_id, x_value, y_value, z_value, receipt_key) "
    "VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view kSensorIDsText =
    "SELECT DISTINCT sensor_id FROM sensor_data ORDER BY sensor_id";
// Every sensor's newest timestamp by a loose scan of idx_sensor_time, then
// that reading by a lookup in the same index; equal timestamps come highest
// id first so that the first row of each sensor is the one kept.
inline constexpr std::string_view kLatestText =
    "SELECT d.id, d.sensor_id, d.x_value, d.y_value, d.z_value, d.timestamp "
    "FROM (SELECT sensor_id, MAX(timestamp) AS newest FROM sensor_data GROUP BY sensor_id) AS m "
    "JOIN sensor_data AS d ON d.sensor_id = m.sensor_id AND d.timestamp = m.newest "
    "ORDER BY d.sensor_id, d.id DESC";

using QueryArgument = std::variant<int64_t, std::string>;
struct Query {
  std::string text;
  std::vector<QueryArgument> args;
};
// The reading query of one sensor (`sensorID` given) or of all sensors, with
// a bound for every non-zero date-time, newest first, at most `limit` rows.
Result<Query> BuildReadingsQuery(std::optional<int64_t> sensorID, int64_t limit,
                                 const DateTime& startDate, const DateTime& endDate);
// The readings stamped exactly `at` with an id below `beforeID`, by id
// descending, at most `limit` rows.
Result<Query> BuildReadingsAtQuery(std::optional<int64_t> sensorID, const DateTime& at,
                                   int64_t beforeID, int64_t limit);

// The devices' insert of `rows` readings with their keys: kKeyedInsertText
// for one, with a further "(?, ?, ?, ?, ?)" for each further row.
std::string KeyedInsertText(size_t rows);

// The replay statement for `rows` readings: one multi-row insert with an
// explicit timestamp that skips readings whose key is already stored (it
// needs no privilege beyond INSERT).
std::string SpooledInsertText(size_t rows);

}  // namespace store
