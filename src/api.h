// The JSON API of the HTTP port and the route table of the process: the
// handlers, the strict parsers of their parameters and the routes in order.
// Handlers reach the store and the client registry only through an
// ApiBackend, so that tests can give them one of their own; each writes
// exactly one response and keeps no state. Any number of connection threads
// call them at once. A router is built once and then only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_registry.h"
#include "db.h"
#include "http_types.h"
#include "read_admission.h"
#include "router.h"
#include "sensor_settings.h"
#include "status.h"
#include "types.h"

// What the API reads. Called from any connection thread at the same time.
class ApiBackend {
 public:
  virtual ~ApiBackend() = default;
  // Readings of one sensor (`sensorID` given) or of all, newest first, at
  // most `limit`; a zero DateTime is no bound (see db.h).
  virtual Result<SensorDataList> Readings(std::optional<int64_t> sensorID, int64_t limit,
                                          const DateTime& startDate, const DateTime& endDate) = 0;
  // The readings stamped exactly `at` with an id below `beforeID`, highest
  // id first, at most `limit` (db.h). This default reads the second through
  // Readings, whole, and is meant for backends of tests.
  virtual Result<SensorDataList> ReadingsAt(std::optional<int64_t> sensorID, const DateTime& at,
                                            int64_t beforeID, int64_t limit);
  // Distinct sensor numbers, ascending.
  virtual Result<SensorIDList> SensorIDs() = 0;
  // The registry's live entries (client_registry.h).
  virtual std::vector<ClientSnapshotEntry> Clients() = 0;
  // The next piece of them from where `walk` stands, appended to `out`
  // (client_registry.h NextClients). This default gives all of Clients() in
  // one piece, and is meant for backends of tests.
  virtual void ClientsPiece(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out);

  // What /healthz reports: whether readings can be stored now (a short check
  // of its own, never a wait on the pool) and how long the process has run.
  struct Health {
    Status store;
    std::optional<int64_t> spoolLength;  // absent without a spool
    Status spool;                        // an error while readings cannot be spooled
    int64_t uptimeSeconds = 0;
  };
  virtual Health CheckHealth() = 0;
  // The /metrics page (metrics.h).
  virtual std::string MetricsPage() = 0;
  // One sensor's readings in time buckets, oldest first (db.h GetSensorSeries).
  virtual Result<SeriesBucketList> Series(int64_t sensorID, int64_t buckets,
                                          const DateTime& startDate, const DateTime& endDate) = 0;
  // Every sensor's newest reading, ascending by sensor number.
  virtual Result<SensorDataList> Latest() = 0;
  // How many entries the registry holds (this default counts Clients()).
  virtual size_t ClientCount() { return Clients().size(); }
  // The gate heavy reads pass (this default: the process's, HeavyReads()).
  virtual HeavyReadGate& HeavyReadAdmission() { return HeavyReads(); }
  // The sensor's baseline from its settings; nullopt without one, or when
  // the settings cannot be read. This default knows none.
  virtual std::optional<Baseline> SensorBaseline(int64_t sensorID);
};

// What makes a read heavy: a series window longer than this (or one open
// towards the past), /api/data beyond one page of rows, /api/clients over a registry larger
// than this, and any alarm history.
inline constexpr int64_t kHeavySeriesWindowSeconds = 7 * 86400;
inline constexpr size_t kHeavyRegistryEntries = 10000;

// A place at `gate` for the heavy read `r`, or null after answering 503 with
// "Retry-After: 1" and "服务器繁忙，请稍后重试" (the wait ran out); refusals are
// logged at most once a second (log_limit.h).
HeavyReadGate::Ticket AdmitHeavyRead(HeavyReadGate& gate, HttpResponse& w, const HttpRequest& r);
// When `error` is a read that ran past the store's time limit, answers 503
// with Retry-After and the error's own text ("查询超时：超过 N 秒") and
// returns true; otherwise writes nothing and returns false. `begun`: a body
// was already begun (see WriteError).
bool AnswerStatementTimeout(HttpResponse& w, const Status& error, bool begun = false);

class Services;
// The backend of the running server: the store, the client registry and the
// spool of `services`, which must outlive it (Services owns it).
std::unique_ptr<ApiBackend> NewServicesBackend(Services& services);

// The JSON API. Each writes exactly one response into `w`.
using ApiHandler = void (*)(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleGetData(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleGetSensors(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleGetClients(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
// 200 with {"status":"ok",...} when readings can be stored (the database
// answers and, with a spool, the spool takes readings), else 503 with
// {"status":"fail",...} and the reason. Writes no log line.
void handleHealthz(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
// The figures in the Prometheus text format. Writes no log line.
void handleMetrics(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
// GET /api/series?sensor_id=N&start_date=&end_date=&buckets=B: one sensor's
// window in at most B (default 1000, at most 10000) equal time buckets, each
// with its change since the baseline and its rate per day (movement.h).
void handleGetSeries(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);
// GET /api/latest: every sensor's newest reading, null for an empty table.
void handleGetLatest(ApiBackend& backend, HttpResponse& w, const HttpRequest& r);

// Every API answer, errors included, names the server's current offset from
// UTC in this header ("+08:00", "-05:00", "+00:00"): the zone of the
// database's clock readings, which the page needs to place "now".
inline constexpr const char* kUtcOffsetHeader = "X-Vantrel-Utc-Offset";
// `seconds` east of UTC as a sign, two-digit hours, ":" and two-digit minutes.
std::string UtcOffsetText(int64_t seconds);
// Sets kUtcOffsetHeader to the server's offset at this moment.
void SetUtcOffsetHeader(HttpResponse& w);

// An API handler bound to `backend`, which must outlive the result; the
// answer gets the kUtcOffsetHeader of the moment.
HttpHandler Bind(ApiHandler handler, ApiBackend& backend);

class AlarmBackend;  // alarm_api.h

// The routes: "/" (the dashboard), "/api/data", "/api/sensors",
// "/api/clients", "/healthz", "/metrics", "/api/series" and "/api/latest",
// in that order, the API's bound to `backend` (the last two are taken out of
// the page's catch-all); then the settings and alarm routes of alarm_api.h,
// bound to `alarmBackend`.
// Both must outlive the router.
Router MakeRouter(ApiBackend& backend, AlarmBackend& alarmBackend);

// A decimal integer: an optional "+" or "-", then one or more ASCII digits
// and nothing else, within the signed 64-bit range.
Result<int64_t> ParseDecimalInt64(std::string_view text);

// The minute-precision form YYYY-MM-DDTH:MM (hour in one or two digits), a
// date that exists in the calendar; the result is UTC with seconds zero.
// The error message names the refused text and what is wrong with it.
Result<DateTime> ParseMinuteDateTime(std::string_view text);
