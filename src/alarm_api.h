// The HTTP routes of sensor settings and alarms: /api/sensor-settings[/N]
// (GET for everyone; PUT and DELETE with an admin token), their audit trail
// /api/sensor-settings/N/history, /api/alarms (the history, or ?active=1),
// /api/alarms/ID/ack (POST, with a token), /api/sensor-states (each sensor's
// state, change and rate now) and /api/first-reading (a window's oldest
// reading); the JSON forms of events and states, also the webhook bodies and
// the chat robots' texts; and the start of the process's alarm service.
// Handlers reach the tables only through an AlarmBackend and keep no state;
// any number of connection threads call them at once. The admin tokens are
// read at start-up and again at each reload (AdminTokenFile); they are never
// logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

class WebhookNotifier;

// The admin tokens, each with the name that acknowledgements and the audit
// trail record.
struct AdminTokens {
  std::vector<std::pair<std::string, std::string>> entries;  // (name, token)
  bool empty() const { return entries.empty(); }
};

// What the routes read and write. Called from any connection thread.
class AlarmBackend {
 public:
  virtual ~AlarmBackend() = default;
  // False when the database lacks the settings tables (every route answers 503).
  virtual bool Available() = 0;
  // The configured admin tokens (never null); none makes every write answer 403.
  virtual std::shared_ptr<const AdminTokens> Tokens() = 0;
  virtual Result<std::vector<SensorSettings>> AllSettings() = 0;
  virtual Result<std::optional<SensorSettings>> Settings(int64_t sensorID) = 0;
  // Stores the settings, records the change for `by` (with the settings
  // before, `old`) and lets the evaluator pick them up.
  virtual Status SaveSettings(const SensorSettings& s, const std::optional<SensorSettings>& old,
                              const std::string& by) = 0;
  virtual Result<bool> DeleteSettings(int64_t sensorID, const std::string& by) = 0;
  // The audit trail of one sensor's settings, newest first.
  virtual Result<std::vector<SettingsChange>> SettingsHistory(int64_t sensorID, int64_t limit) = 0;
  // The oldest reading of a sensor in the inclusive window (zero bounds:
  // none); nullopt when there is none.
  virtual Result<std::optional<SensorData>> FirstReading(int64_t sensorID, const DateTime& start,
                                                         const DateTime& end) = 0;
  // One stored reading by its id; nullopt when there is none.
  virtual Result<std::optional<SensorData>> Reading(int64_t readingID) = 0;
  virtual Result<std::vector<AlarmEvent>> History(int64_t limit, const DateTime& startDate,
                                                  const DateTime& endDate) = 0;
  virtual Result<std::vector<AlarmEvent>> Active() = 0;
  // The evaluator's present view of every sensor with settings.
  virtual std::vector<SensorState> States() = 0;
  virtual Result<std::optional<AlarmEvent>> Acknowledge(int64_t eventID, const std::string& by,
                                                        const std::optional<std::string>& comment) = 0;
};


// Reads the tokens from the file named by VANTREL_ADMIN_TOKEN_FILE: lines
// "name:token" (blank lines skipped), or one line without a colon, a bare
// token named "admin"; one trailing line feed is dropped. `getenv` looks a
// variable up. Without the variable, or with an empty file, there is no
// token. A file that cannot be read, or a line with an empty name or token,
// or a name given twice, is an error (the server then stays read-only).
Result<AdminTokens> LoadAdminTokens(const std::function<const char*(const char*)>& getenv);

// The admin tokens in force, read with LoadAdminTokens (`getenv` looks the
// file's name up). Any thread reads them; Load and Reload run one at a time
// (start-up, then the reload step of SIGHUP). Services owns the server's.
class AdminTokenFile {
 public:
  explicit AdminTokenFile(std::function<const char*(const char*)> getenv);
  // At start-up, before serving: a file that cannot be read is logged and
  // the routes stay read-only.
  void Load();
  // Reads the tokens again and puts them in force for the next request; on
  // failure the tokens in force stay.
  Status Reload();
  // What is in force now (never null); a request loads it once.
  std::shared_ptr<const AdminTokens> Current() const { return tokens_.load(); }

 private:
  const std::function<const char*(const char*)> getenv_;
  std::atomic<std::shared_ptr<const AdminTokens>> tokens_;
};

// The backend of the running server: the tables of alarms.h and
// sensor_settings.h, `alarms` (null when the server runs without them) and
// `tokens`, which must outlive it (Services owns all three).
std::unique_ptr<AlarmBackend> NewServicesAlarmBackend(AlarmService* alarms,
                                                      const AdminTokenFile& tokens);
// Starts an alarm service (Services owns it) whose state changes go to
// `notifier` (none: no webhooks); on failure logs once that settings and
// alarms are unavailable and returns null. The judgement of the stored
// history and the timer begin with its BeginWork.
std::unique_ptr<AlarmService> StartAlarms(std::shared_ptr<WebhookNotifier> notifier);

// True when `a` and `b` are equal, in a time that depends only on their
// lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

void handleSensorSettings(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleSensorSetting(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleGetAlarms(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleAckAlarm(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleSensorStates(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleSettingsHistory(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);
void handleFirstReading(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r);

// Adds the seven routes, bound to `backend` (which must outlive the router).
void AddAlarmRoutes(Router& router, AlarmBackend& backend);

// ---- the JSON forms ----

// {"id","sensor_id","from","to","change","rate_per_day","reading_id",
// "timestamp","acked_by","acked_at","axis","changes","since","muted",
// "comment","sequence"}.
Status AppendAlarmEventJSON(std::string& out, const AlarmEvent& e);
Result<std::string> EncodeAlarmHistoryJSON(const std::vector<AlarmEvent>& events);
// One object per sensor: {"sensor_id","state","change","rate_per_day",
// "reading_id","axis","changes","no_data","since","last_reading_at",
// "muted_until","muted"}.
Result<std::string> EncodeSensorStatesJSON(const std::vector<SensorState>& states);
// One object per active sensor: {"sensor_id","state","since","event"}.
Result<std::string> EncodeActiveAlarmsJSON(const std::vector<AlarmEvent>& active);
// The document a webhook receives: {"event":{...},"sensor":{...} or null,
// "sequence":N}.
std::string EncodeAlarmNotification(const AlarmEvent& e, const SensorSettings* settings);
// The text a chat robot shows: the sensor's name, the state in the page's
// words, the axis and its change, the time.
std::string AlarmRobotText(const AlarmEvent& e, const SensorSettings* settings);
