// The sensor data store: the connection pool `db` and the operations on the
// sensor_data table. InitDB runs once on the main thread before any other
// thread uses the store; afterwards every operation is safe from any thread.
// The store keeps no state between calls besides the pool.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pool.h"
#include "status.h"
#include "types.h"

// nullopt is "no list" (no matching row); a list is never empty.
using SensorDataList = std::optional<std::vector<SensorData>>;
using SensorIDList = std::optional<std::vector<int64_t>>;
using SeriesBucketList = std::optional<std::vector<SeriesBucket>>;

// The pool handle: null until InitDB sets it, only read afterwards.
extern std::unique_ptr<ConnectionPool> db;

// Reads the VANTREL_DB_* settings, opens the pool and checks one connection.
// Returns the client's error text unchanged on failure (the pool then stays
// in `db`). A missing password is an error naming both password variables.
Status InitDB();
// Closes the pool, if open. No call of the store may be in progress.
void CloseDB();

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
// One sensor's readings in the inclusive window grouped by the database into
// at most `buckets` (>= 1) equal time buckets, oldest first, empty ones left
// out. A zero bound is taken from the sensor's oldest or newest reading. No
// list when nothing matched or on an error.
Result<SeriesBucketList> GetSensorSeries(int64_t sensorID, int64_t buckets,
                                         const DateTime& startDate, const DateTime& endDate);
// The newest reading of every sensor (the highest id among equal newest
// timestamps), ascending by sensor number. No list when the table is empty.
Result<SensorDataList> GetLatestSensorData();

// Whether readings can be stored now, checked on a connection of its own
// (never one of the pool's, so a busy pool does not delay it): log in if
// needed and read zero rows of sensor_data's columns, each step bounded by
// `timeout` (whole seconds, at least one). Concurrent callers share one
// check; a result younger than a second is reused. Any thread.
Status CheckStore(std::chrono::milliseconds timeout);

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
// Inserts a batch, each row stamped with its stampMicros, as one statement
// (one transaction). A reading whose key is already stored is left as it is.
// Returns how many rows were newly stored.
Result<int64_t> InsertSpooledReadings(const std::vector<KeyedReading>& batch);
// Whether the database answers: a ping on a pooled or new connection, in
// the places kept for inserts.
Status PingDatabase();
// The database's clock minus the system clock in microseconds, measured
// with "SELECT NOW(6)" on every newly opened connection; nullopt until the
// first measurement.
std::optional<int64_t> DatabaseClockOffset();
// The same without the pool: measures on `conn` (a MYSQL*) and publishes it.
// Returns the failed query's error.
Status MeasureDatabaseClock(MYSQL* conn);
// Checks that sensor_data has every column the service writes or reads and a
// unique key on receipt_key. InitDB runs it after the connection check.
Status CheckSensorTable();

// The pure pieces of the store, public so that tests can check them alone.
namespace store {

constexpr double SCALING_FACTOR = 1000.0;

// The connection settings' defaults (also listed by --help).
constexpr const char* kDefaultUser = "root";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr const char* kDefaultPort = "3306";
constexpr const char* kDefaultDatabase = "vantrel_db";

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

// Connection settings from VANTREL_DB_USER (default root), VANTREL_DB_PASSWORD
// or else the file named by VANTREL_DB_PASSWORD_FILE (one trailing line feed
// dropped), VANTREL_DB_HOST (127.0.0.1), VANTREL_DB_PORT (3306) and
// VANTREL_DB_NAME (vantrel_db). `getenv` looks one variable up (nullptr when
// unset). No error text ever holds the password.
Result<PoolOptions> LoadSettings(const std::function<const char*(const char*)>& getenv);

// x * 1000 rounded to the nearest integer, halves away from zero; an error
// naming the value when the result does not fit a signed 64-bit integer.
Result<int64_t> ToThousandths(double value);

// The text a date-time bound is sent as: the UTC date "YYYY-MM-DD", then
// " HH:MM:SS" and a fraction without trailing zeros unless the time is
// exactly midnight. Fails when the UTC year lies outside 1 to 9999.
Result<std::string> DateTimeArgument(const DateTime& t);
// True for the instant 0001-01-01 00:00:00 UTC, whatever its offset.
bool IsZeroInstant(const DateTime& t);

// What a database failure text names besides the client's message.
struct FailureContext {
  std::string host;
  unsigned port = 0;
  std::string database;
  std::string passwordSource;  // where the password came from; never the password
};
// The context of the settings `getenv` gives (see LoadSettings); the
// password source is "环境变量 VANTREL_DB_PASSWORD" or "文件 <path>
// (VANTREL_DB_PASSWORD_FILE)".
FailureContext FailureContextOf(const PoolOptions& options,
                                const std::function<const char*(const char*)>& getenv);
// A database failure as the store reports it: the client's message and the
// server's address; an access denial also says where the password came
// from (a denied login) or that the database is missing or closed to the user
// (a denied database), and an unknown database is said plainly first.
std::string DescribeFailure(std::string_view message, const FailureContext& context);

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

// Statements of the other tables (settings, alarm history). Arguments and
// cells: null, an integer, a double, a text, or a date-time (sent as UTC
// text, read from DATETIME columns as UTC).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, DateTime>;
using SqlRow = std::vector<SqlValue>;
// An optional argument: null when unset.
template <typename T>
SqlValue OrNull(const std::optional<T>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
// A cell of type T, or nullopt (NULL, or another type).
template <typename T>
std::optional<T> Cell(const SqlValue& v) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return std::nullopt;
}
struct StatementResult {
  std::vector<SqlRow> rows;  // a query's rows, whole
  uint64_t affectedRows = 0;
  int64_t insertID = 0;
};
// Prepares `text`, binds `args` and executes it on a pooled connection (an
// unsent attempt is retried as for every statement); a query's rows are read
// whole. Integer columns come back as int64_t, floating ones as double,
// date-times as DateTime, everything else as text. Any failure, also one that
// cuts the rows short, returns the client's error and no rows.
Result<StatementResult> RunStatement(std::string_view text, const std::vector<SqlValue>& args);
// RunStatement for a query whose rows `fromRow` turns into values.
template <typename T, typename FromRow>
Result<std::vector<T>> QueryRows(std::string_view text, const std::vector<SqlValue>& args,
                                 FromRow fromRow) {
  Result<StatementResult> r = RunStatement(text, args);
  if (!r.ok()) return r.status();
  std::vector<T> out;
  out.reserve(r->rows.size());
  for (const SqlRow& row : r->rows) out.push_back(fromRow(row));
  return out;
}

// The replay statement for `rows` readings: one multi-row insert with an
// explicit timestamp that skips readings whose key is already stored (it
// needs no privilege beyond INSERT).
std::string SpooledInsertText(size_t rows);
// A "YYYY-MM-DD HH:MM:SS[.ffffff]" clock reading as microseconds since
// 1970-01-01 of that clock; nullopt for any other text.
std::optional<int64_t> ParseClockReading(std::string_view text);
// Microseconds since 1970-01-01 as calendar fields, offset 0 (the inverse).
DateTime ClockReadingFromMicros(int64_t micros);

// How a series window of whole seconds is cut: `count` buckets of
// `spanSeconds / count` each. A window of less than `buckets` seconds gets
// one bucket per second, a window of one instant a single bucket.
struct SeriesPlan {
  int64_t spanSeconds;  // 0 for a window of one instant
  int64_t count;
};
SeriesPlan PlanSeries(const DateTime& start, const DateTime& end, int64_t buckets);
// The bucket query of one sensor over [start, end] (both bounds given).
Result<Query> BuildSeriesQuery(int64_t sensorID, const DateTime& start, const DateTime& end,
                               const SeriesPlan& plan);
// Every sensor's newest timestamp by a loose scan of idx_sensor_time, then
// that reading by a lookup in the same index; equal timestamps come highest
// id first so that the first row of each sensor is the one kept.
inline constexpr std::string_view kLatestText =
    "SELECT d.id, d.sensor_id, d.x_value, d.y_value, d.z_value, d.timestamp "
    "FROM (SELECT sensor_id, MAX(timestamp) AS newest FROM sensor_data GROUP BY sensor_id) AS m "
    "JOIN sensor_data AS d ON d.sensor_id = m.sensor_id AND d.timestamp = m.newest "
    "ORDER BY d.sensor_id, d.id DESC";
// Bucket `index` of `plan` over the window from `start` (UTC): its first
// instant and its end (the next bucket's first instant; the window's end
// for the last one).
std::pair<DateTime, DateTime> BucketBounds(const DateTime& start, const SeriesPlan& plan,
                                           int64_t index);

}  // namespace store
