// The HTTP routes of sensor settings and alarms: /api/sensor-settings[/N]
// (GET for everyone; PUT and DELETE with the admin token), /api/alarms
// (the history, or ?active=1), /api/alarms/ID/ack (POST, with the token) and
// /api/sensor-states (each sensor's state, change and rate now).
// Handlers reach the tables only through an AlarmBackend and keep no state;
// any number of connection threads call them at once. The admin token is set
// once at start-up and only read afterwards; it is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms.h"
#include "db.h"
#include "http_types.h"
#include "router.h"
#include "sensor_settings.h"
#include "status.h"

// What the routes read and write. Called from any connection thread.
class AlarmBackend {
 public:
  virtual ~AlarmBackend() = default;
  // False when the database lacks the settings tables (every route answers 503).
  virtual bool Available() = 0;
  // The configured admin token; nullopt makes every write answer 403.
  virtual const std::optional<std::string>& AdminToken() = 0;
  virtual Result<std::vector<SensorSettings>> AllSettings() = 0;
  virtual Result<std::optional<SensorSettings>> Settings(int64_t sensorID) = 0;
  // Stores the settings and lets the evaluator pick them up.
  virtual Status SaveSettings(const SensorSettings& s) = 0;
  virtual Result<bool> DeleteSettings(int64_t sensorID) = 0;
  // One stored reading by its id; nullopt when there is none.
  virtual Result<std::optional<SensorData>> Reading(int64_t readingID) = 0;
  virtual Result<std::vector<AlarmEvent>> History(int64_t limit, const DateTime& startDate,
                                                  const DateTime& endDate) = 0;
  virtual Result<std::vector<AlarmEvent>> Active() = 0;
  // The evaluator's present view of every sensor with settings.
  virtual std::vector<SensorState> States() = 0;
  virtual Result<std::optional<AlarmEvent>> Acknowledge(int64_t eventID, const std::string& by) = 0;
};

// The tables of the process (alarms.h, sensor_settings.h) and the token of
// InitAdminToken. Lives for the whole process.
AlarmBackend& ProcessAlarmBackend();

// Reads the token from the file named by VANTREL_ADMIN_TOKEN_FILE (one
// trailing line feed dropped); `getenv` looks a variable up. Without the
// variable, or with an empty file, there is no token. A file that cannot be
// read is an error (the server then stays read-only).
Result<std::optional<std::string>> LoadAdminToken(
    const std::function<const char*(const char*)>& getenv);
// Sets the process's token: once, on the main thread, before serving. A file
// that cannot be read is logged (the routes then stay read-only).
void InitAdminToken();

// True when `a` and `b` are equal, in a time that depends only on their
// lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

void handleSensorSettings(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleSensorSetting(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleGetAlarms(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleAckAlarm(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleSensorStates(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);

// Adds the five routes, bound to `backend` (which must outlive the router).
void AddAlarmRoutes(Router& router, AlarmBackend& backend);
