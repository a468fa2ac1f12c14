/*
 * Answers the sensor settings and alarm routes and builds the alarm texts sent to the webhook.
 * AddAlarmRoutes ties the handlers to one AlarmBackend; a handler refuses a request step by step,
 * each refusal writing its own answer and returning, and then passes the backend's result to a
 * JSON encoder. ServicesTables is the backend over the tables and the alarm service, which may be
 * null when StartAlarms could not start it. Writes first need a token from the set that
 * AdminTokenFile holds and Reload swaps whole. AppendAlarmEventJSON is shared by the history, the
 * active list, the acknowledgement answer and the webhook message.
 */
#include "alarm_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "alarm_history.h"
#include "api.h"
#include "db_settings.h"
#include "json.h"
#include "log_limit.h"
#include "logger.h"
#include "webhook.h"

namespace {

constexpr int64_t kDefaultAlarmLimit = 500;
// Counted in characters, not bytes. The refusal text in handleAckAlarm spells out the same 500, so
// the two must change together.
constexpr size_t kMaxCommentLength = 500;
constexpr int64_t kDefaultChangesLimit = 100;
// Stands in for the missing name when the token file holds one bare token. It is then what the
// settings history and acknowledgements record as the writer.
constexpr std::string_view kBareTokenName = "admin";

// The first header of that name wins. The pointer goes into r.headers and is good only while the
// request lives; null means the header is absent.
const std::string* FindHeader(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (SameName(n, name)) return &v;
  }
  return nullptr;
}

// The tables (alarms.h, sensor_settings.h), the alarm service and the admin
// tokens of the running server's services.
class ServicesTables final : public AlarmBackend {
 public:
  // Both arguments are borrowed and must outlive this object. A null `alarms` is allowed:
  // Available() then reports false and the methods that use the service check for it.
  ServicesTables(AlarmService* alarms, const AdminTokenFile& tokens)
      : alarms_(alarms), tokens_(tokens) {}

  bool Available() override { return alarms_ != nullptr; }
  std::shared_ptr<const AdminTokens> Tokens() override { return tokens_.Current(); }
  Result<std::vector<SensorSettings>> AllSettings() override { return LoadAllSensorSettings(); }
  Result<std::optional<SensorSettings>> Settings(int64_t id) override {
    return LoadSensorSettings(id);
  }
  // The row is read back after the save so that the history records what the table holds, not what
  // was passed in. A history entry that fails is only logged, because the settings themselves are
  // already stored. For the same reason an error returned after the first step does not mean that
  // nothing was saved.
  Status SaveSettings(const SensorSettings& s, const std::optional<SensorSettings>& old,
                      const std::string& by) override {
    if (Status st = SaveSensorSettings(s); !st.ok()) return st;
    Result<std::optional<SensorSettings>> now = LoadSensorSettings(s.sensorID);
    if (!now.ok()) return now.status();
    if (Status st = RecordSettingsChange(s.sensorID, by, old, now.value()); !st.ok()) {
      Logger.Printf("记录传感器 %d 的设置变更失败: %v", s.sensorID, st);
    }
    // Last, so that the alarm service is told only once the new row is in the table.
    return alarms_ ? alarms_->SettingsChanged(s.sensorID) : Status::Ok();
  }
  Result<bool> DeleteSettings(int64_t id, const std::string& by) override {
    // The old row must be read before the delete, since the history entry needs it and it is gone
    // afterwards.
    Result<std::optional<SensorSettings>> old = LoadSensorSettings(id);
    if (!old.ok()) return old.status();
    Result<bool> removed = DeleteSensorSettings(id);
    // Deleting settings that do not exist is not an error: the result is false, no history is
    // written, and the handler answers 404.
    if (removed.ok() && removed.value()) {
      if (Status st = RecordSettingsChange(id, by, old.value(), std::nullopt); !st.ok()) {
        Logger.Printf("记录传感器 %d 的设置变更失败: %v", id, st);
      }
    }
    if (removed.ok() && alarms_) {
      if (Status st = alarms_->SettingsChanged(id); !st.ok()) return st;
    }
    return removed;
  }
  Result<std::vector<SettingsChange>> SettingsHistory(int64_t id, int64_t limit) override {
    return LoadSettingsChanges(id, limit);
  }
  Result<std::optional<SensorData>> FirstReading(int64_t id, const DateTime& start,
                                                 const DateTime& end) override {
    return LoadFirstReading(id, start, end);
  }
  Result<std::optional<SensorData>> Reading(int64_t id) override { return GetSensorDataByID(id); }
  Result<std::vector<AlarmEvent>> History(int64_t limit, const DateTime& startDate,
                                          const DateTime& endDate) override {
    return LoadAlarmHistory(limit, startDate, endDate);
  }
  Result<std::vector<AlarmEvent>> Active() override { return LoadActiveAlarms(); }
  std::vector<SensorState> States() override {
    return alarms_ ? alarms_->States() : std::vector<SensorState>();
  }
  // An empty optional means that no alarm was acknowledged, which the handler turns into 404.
  // Otherwise the event is loaded again, so the caller gets the row as it stands after the
  // acknowledgement.
  Result<std::optional<AlarmEvent>> Acknowledge(int64_t id, const std::string& by,
                                                const std::optional<std::string>& comment) override {
    Result<bool> done = AcknowledgeAlarm(id, by, comment);
    if (!done.ok()) return done.status();
    if (!done.value()) return std::optional<AlarmEvent>();
    return LoadAlarmEvent(id);
  }

 private:
  AlarmService* const alarms_;
  const AdminTokenFile& tokens_;
};

// Takes the encoder's Result directly, so callers need no error branch of their own. A failed
// encoding turns into a 500 and the given status is dropped; nothing of a half-written body
// reaches the client.
void WriteJsonBody(HttpResponse& w, int status, Result<std::string> body) {
  if (!body.ok()) {
    DefaultLogger.Printf("错误: 编码JSON失败: %v", body.status());
    WriteError(w, 500, "编码JSON失败：" + body.status().message());
    return;
  }
  w.SetHeader("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body.value());
}

void MethodNotAllowed(HttpResponse& w, const char* allow) {
  WriteError(w, 405, "不支持的请求方法");
  w.SetHeader("Allow", allow);
}

bool IsRead(const HttpRequest& r) { return r.method == "GET" || r.method == "HEAD"; }

// The token check of every write, before anything else of the request is
// looked at: 403 when no token is configured or the token is wrong, 401 when
// the request carries none. The name of the token on success.
std::optional<std::string> Authorized(AlarmBackend& backend, HttpResponse& w,
                                      const HttpRequest& r) {
  // The shared pointer is kept for the whole function: `tokens` and `name` point into this set,
  // and a Reload in another thread may replace the current one meanwhile.
  const std::shared_ptr<const AdminTokens> held = backend.Tokens();
  const AdminTokens& tokens = *held;
  if (tokens.empty()) {
    WriteError(w, 403, "未配置管理令牌，设置为只读");
    return std::nullopt;
  }
  const std::string* header = FindHeader(r, "Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // A header that is no longer than the scheme carries no token: "Bearer " alone is 7 bytes and
  // gets 401. With one more blank it passes here, is trimmed to nothing below and ends as a wrong
  // token, 403.
  if (!header || header->size() <= kScheme.size() ||
      !SameName(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    WriteError(w, 401, "需要管理令牌");
    w.SetHeader("WWW-Authenticate", "Bearer");
    return std::nullopt;
  }
  std::string_view presented = std::string_view(*header).substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  // Every token is compared, so the time does not tell which one matched.
  const std::string* name = nullptr;
  for (const auto& [n, token] : tokens.entries) {
    // The comparison stands left of && so that it also runs after a match has been found. If two
    // names share one token, the first in the file is returned.
    if (ConstantTimeEquals(presented, token) && !name) name = &n;
  }
  if (!name) {
    // A guesser's every try must not become a line: one a second, the rest
    // summed up.
    static ClientLineLimit* const refusals = new ClientLineLimit("拒绝了令牌错误的写请求");
    if (refusals->Admit(r.peer)) {
      // Method and path are the client's own bytes, so they are escaped before they enter the log.
      // The presented token is not logged.
      DefaultLogger.Printf("拒绝了令牌错误的写请求: %s %s", EscapeForLog(r.method),
                             EscapeForLog(r.rawPath));
    }
    WriteError(w, 403, "管理令牌错误");
    return std::nullopt;
  }
  return *name;
}

// Like the other bool checks here, false means that the answer is already written and the caller
// must return without touching `w`.
bool CheckAvailable(AlarmBackend& backend, HttpResponse& w) {
  if (backend.Available()) return true;
  WriteError(w, 503, "传感器设置和报警不可用：数据库中没有 sensor_settings 或 alarm_events 表");
  return false;
}

// Reads the first path parameter, so it also serves routes with more path behind the number. A
// route without a parameter is treated like a malformed number: 400 with the caller's `refusal`
// text.
std::optional<int64_t> PathNumber(const HttpRequest& r, HttpResponse& w, const char* refusal) {
  Result<int64_t> v = r.pathParams.empty() ? Result<int64_t>(Status::Error(""))
                                           : ParseDecimalInt64(r.pathParams.front());
  if (!v.ok()) {
    WriteError(w, 400, refusal);
    return std::nullopt;
  }
  return v.value();
}

// The optional start_date and end_date of a query, as /api/data takes them;
// false (answered 400) when one is malformed.
bool DateBounds(const QueryValues& query, HttpResponse& w, DateTime (&bounds)[2]) {
  // Index 0 is the start and 1 the end, in the names, the refusals and the caller's array alike. A
  // bound missing from the query is left as the caller constructed it.
  const char* names[2] = {"start_date", "end_date"};
  const char* refusals[2] = {"无效的开始日期", "无效的结束日期"};
  for (int i = 0; i < 2; ++i) {
    const std::string text = query.Get(names[i]);
    if (text.empty()) continue;
    Result<DateTime> v = ParseMinuteDateTime(text);
    if (!v.ok()) {
      WriteError(w, 400, refusals[i]);
      return false;
    }
    bounds[i] = v.value();
  }
  return true;
}

// Must pass before r.body is looked at; both handlers that take a body ask it first.
bool BodyFits(const HttpRequest& r, HttpResponse& w) {
  if (!r.bodyTooLarge) return true;
  WriteError(w, 413, "请求体过大");
  return false;
}

// Fills the baseline from `baseline_reading_id`: the reading must be one of
// this sensor's, and a baseline given beside it must be that reading's.
bool TakeBaselineReading(AlarmBackend& backend, HttpResponse& w, SettingsUpdate& u) {
  SensorSettings& s = u.settings;
  // Without a reading id the settings stay exactly as the body gave them.
  if (!s.baselineReadingID) return true;
  Result<std::optional<SensorData>> reading = backend.Reading(*s.baselineReadingID);
  if (!reading.ok()) {
    DefaultLogger.Printf("错误: 读取基准读数失败: %v", reading.status());
    WriteError(w, 500, "读取基准读数失败：" + reading.status().message());
    return false;
  }
  // A reading that does not exist and one of another sensor get the same answer.
  if (!reading.value() || reading.value()->SensorID != s.sensorID) {
    WriteError(w, 400, "无效的传感器设置：baseline_reading_id 不是该传感器的读数");
    return false;
  }
  const SensorData& d = *reading.value();
  Baseline b;
  for (auto [value, axis] : {std::pair{d.X, &b.x}, std::pair{d.Y, &b.y}, std::pair{d.Z, &b.z}}) {
    // Converting to whole thousandths first makes the comparison with a given baseline an exact
    // one between integers, not between doubles.
    Result<int64_t> t = store::ToThousandths(value);
    if (!t.ok()) {
      WriteError(w, 400, "无效的传感器设置：" + t.status().message());
      return false;
    }
    *axis = t.value();
  }
  if (u.baselineGiven && s.baseline && *s.baseline != b) {
    WriteError(w, 400, "无效的传感器设置：baseline 与 baseline_reading_id 的读数不一致");
    return false;
  }
  // From here the reading decides both the baseline and its time; PutSetting therefore leaves the
  // time alone when a reading id is present.
  s.baseline = b;
  s.baselineTime = d.Timestamp;
  return true;
}

void PutSetting(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r, int64_t sensorID,
                const std::string& by) {
  Result<SettingsUpdate> u = ParseSensorSettingsBody(sensorID, r.body);
  if (!u.ok()) {
    WriteError(w, 400, "无效的传感器设置：" + u.status().message());
    return;
  }
  if (!TakeBaselineReading(backend, w, u.value())) return;
  // The old row is needed twice: to keep the baseline's time below, and as the "before" side of
  // the history entry that SaveSettings writes. Empty means the sensor had no settings yet.
  Result<std::optional<SensorSettings>> old = backend.Settings(sensorID);
  if (!old.ok()) {
    DefaultLogger.Printf("错误: 获取传感器设置失败: %v", old.status());
    WriteError(w, 500, "获取传感器设置失败：" + old.status().message());
    return;
  }
  // A baseline written back unchanged keeps the time it was set.
  SensorSettings& s = u->settings;
  // With a reading id the time is the reading's own, so it is not replaced. The baselines are
  // compared as optionals, so two absent ones count as equal as well.
  if (u->baselineGiven && !s.baselineReadingID && old.value() &&
      old.value()->baseline == s.baseline) {
    s.baselineTime = old.value()->baselineTime;
  }
  if (Status st = backend.SaveSettings(u->settings, old.value(), by); !st.ok()) {
    DefaultLogger.Printf("错误: 保存传感器设置失败: %v", st);
    WriteError(w, 500, "保存传感器设置失败：" + st.message());
    return;
  }
  DefaultLogger.Printf("传感器 %d 的设置已更新", sensorID);
  // The answer is built from a fresh read and so shows what the table holds. If the row has
  // vanished in between, for instance through a DELETE on another connection, the client gets a
  // 500 although the save went through.
  Result<std::optional<SensorSettings>> saved = backend.Settings(sensorID);
  if (!saved.ok() || !saved.value()) {
    WriteError(w, 500, "读取传感器设置失败：" +
                           (saved.ok() ? std::string("保存后未找到") : saved.status().message()));
    return;
  }
  WriteJsonBody(w, 200, EncodeSensorSettingsJSON(*saved.value()));
}

}  // namespace

// Neither argument is owned; both must live as long as the returned backend. `alarms` is what
// StartAlarms returned and may be null.
std::unique_ptr<AlarmBackend> NewServicesAlarmBackend(AlarmService* alarms,
                                                      const AdminTokenFile& tokens) {
  return std::make_unique<ServicesTables>(alarms, tokens);
}

// Walks the longer of the two lengths and collects differences instead of stopping at the first,
// so the time does not depend on where the texts differ. Bytes past the end of the shorter one
// count as 0, which is why the length difference is put in first: "a" and "a\0" give no differing
// byte, yet `diff` starts at 1.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned diff = a.size() != b.size();
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// No variable, an empty path or an empty file gives an empty set, which means read-only and is not
// an error. An unreadable or malformed file is an error, and none of its tokens are returned.
Result<AdminTokens> LoadAdminTokens(const std::function<const char*(const char*)>& getenv) {
  const char* path = getenv("VANTREL_ADMIN_TOKEN_FILE");
  if (!path || !*path) return AdminTokens{};
  Result<std::string> content = store::ReadSecretFile(path, "管理令牌文件", 1 << 16);
  if (!content.ok()) return content.status();
  AdminTokens tokens;
  const std::string& text = content.value();
  if (text.empty()) return tokens;
  // The short form: the whole file is one token. It cannot hold a colon, since "x:y" is read as
  // the name x with the token y.
  if (text.find(':') == std::string::npos && text.find('\n') == std::string::npos) {
    tokens.entries.emplace_back(std::string(kBareTokenName), text);
    return tokens;
  }
  size_t number = 0;
  // The condition is <= because `at` may equal the size after a final newline. For "a:1\n" (4
  // bytes) the first round sets `at` to 4, the second sees an empty line and sets it to 5, and the
  // loop ends.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Blank lines are counted too, so the number in the message matches what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Only the first colon separates, so a token may contain more: "ops:a:b" is the name ops with
    // the token a:b.
    const size_t colon = line.find(':');
    // The line's content is never repeated: it may be a token.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
      return Status::Error("读取管理令牌文件失败: " + std::string(path) + " 第 " +
                           std::to_string(number) + " 行应为 名称:令牌");
    }
    std::string name(line.substr(0, colon));
    // A name used twice refuses the whole file. Names are what the history records, so two tokens
    // under one name could not be told apart there.
    for (const auto& [n, t] : tokens.entries) {
      if (n == name) {
        return Status::Error("读取管理令牌文件失败: " + std::string(path) + " 中名称 " +
                             EscapeForLog(name) + " 出现了两次");
      }
    }
    tokens.entries.emplace_back(std::move(name), std::string(line.substr(colon + 1)));
  }
  return tokens;
}

// Starts with an empty set rather than a null pointer: Authorized dereferences the set without a
// check, and until a load succeeds it answers every write with 403.
AdminTokenFile::AdminTokenFile(std::function<const char*(const char*)> getenv)
    : getenv_(std::move(getenv)), tokens_(std::make_shared<const AdminTokens>()) {}

// Reload with the error logged instead of returned, so a bad token file does not stop the caller.
void AdminTokenFile::Load() {
  if (Status err = Reload(); !err.ok()) Logger.Printf("%v，传感器设置和报警确认为只读", err);
}

// The new set is stored only after the file was read completely. On an error the set in force
// stays as it was, and requests already being checked keep the one they hold.
Status AdminTokenFile::Reload() {
  Result<AdminTokens> tokens = LoadAdminTokens(getenv_);
  if (!tokens.ok()) return tokens.status();
  tokens_.store(std::make_shared<const AdminTokens>(std::move(tokens.value())));
  return Status::Ok();
}

// Returns null when the service cannot start. The caller can hand that null to
// NewServicesAlarmBackend, and the routes that depend on the service then answer 503.
std::unique_ptr<AlarmService> StartAlarms(std::shared_ptr<WebhookNotifier> notifier) {
  AlarmSink sink;
  if (notifier) {
    // The lambda holds its own reference to the notifier, which therefore lives as long as the
    // sink. `s` may be null; both text builders accept that. Without a notifier the sink stays
    // empty.
    sink = [notifier](const AlarmEvent& e, const SensorSettings* s) {
      notifier->Enqueue(e.sensorID,
                        WebhookMessage{EncodeAlarmNotification(e, s), AlarmRobotText(e, s)});
    };
  }
  AlarmOptions options;
  options.beginAtOnce = false;
  Result<std::unique_ptr<AlarmService>> service = AlarmService::Start(std::move(sink), options);
  if (!service.ok()) {
    Logger.Printf("传感器设置和报警不可用 (请执行 scripts/migrate.sh): %v",
          service.status());
    return nullptr;
  }
  return std::move(service.value());
}

void handleSensorSettings(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  if (!CheckAvailable(backend, w)) return;
  Result<std::vector<SensorSettings>> all = backend.AllSettings();
  if (!all.ok()) {
    DefaultLogger.Printf("错误: 获取传感器设置失败: %v", all.status());
    WriteError(w, 500, "获取传感器设置失败：" + all.status().message());
    return;
  }
  WriteJsonBody(w, 200, EncodeSensorSettingsListJSON(all.value()));
}

void handleSensorSetting(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  const bool read = IsRead(r);
  if (!read && r.method != "PUT" && r.method != "DELETE") {
    return MethodNotAllowed(w, "GET, HEAD, PUT, DELETE");
  }
  std::optional<std::string> by;
  // `by` stays empty for reads. It is dereferenced below only for PUT and DELETE, which cannot get
  // past this line without a name. The token comes before the path number, so a refused writer
  // learns nothing about either the path or the tables.
  if (!read && !(by = Authorized(backend, w, r))) return;
  std::optional<int64_t> sensorID = PathNumber(r, w, "无效的传感器ID");
  if (!sensorID || !CheckAvailable(backend, w)) return;

  if (r.method == "PUT") {
    if (BodyFits(r, w)) PutSetting(backend, w, r, *sensorID, *by);
    return;
  }
  if (r.method == "DELETE") {
    Result<bool> removed = backend.DeleteSettings(*sensorID, *by);
    if (!removed.ok()) {
      DefaultLogger.Printf("错误: 删除传感器设置失败: %v", removed.status());
      WriteError(w, 500, "删除传感器设置失败：" + removed.status().message());
      return;
    }
    if (!removed.value()) {
      WriteError(w, 404, "该传感器没有设置");
      return;
    }
    DefaultLogger.Printf("传感器 %d 的设置已删除", *sensorID);
    std::string body = "{\"sensor_id\":";
    AppendJsonInt(body, *sensorID);
    body += ",\"deleted\":true}\n";
    WriteJsonBody(w, 200, std::move(body));
    return;
  }
  Result<std::optional<SensorSettings>> s = backend.Settings(*sensorID);
  if (!s.ok()) {
    DefaultLogger.Printf("错误: 获取传感器设置失败: %v", s.status());
    WriteError(w, 500, "获取传感器设置失败：" + s.status().message());
    return;
  }
  if (!s.value()) {
    WriteError(w, 404, "该传感器没有设置");
    return;
  }
  WriteJsonBody(w, 200, EncodeSensorSettingsJSON(*s.value()));
}

// All parameters are checked before the tables, so a malformed query gets 400 even when alarms are
// unavailable. With active=1 the limit and the dates are still checked but have no effect on the
// list.
void handleGetAlarms(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  QueryValues query = DecodeQuery(r.rawQuery);
  const std::string active = query.Get("active");
  if (!active.empty() && active != "0" && active != "1") {
    WriteError(w, 400, "无效的active参数");
    return;
  }
  int64_t limit = kDefaultAlarmLimit;
  if (const std::string limitStr = query.Get("limit"); !limitStr.empty()) {
    Result<int64_t> v = ParseDecimalInt64(limitStr);
    if (!v.ok() || v.value() < 1) {
      WriteError(w, 400, "无效的记录数限制");
      return;
    }
    limit = v.value();
  }
  DateTime bounds[2];
  if (!DateBounds(query, w, bounds)) return;
  if (!CheckAvailable(backend, w)) return;

  if (active == "1") {
    Result<std::vector<AlarmEvent>> list = backend.Active();
    if (!list.ok()) {
      DefaultLogger.Printf("错误: 获取当前报警失败: %v", list.status());
      WriteError(w, 500, "获取当前报警失败：" + list.status().message());
      return;
    }
    WriteJsonBody(w, 200, EncodeActiveAlarmsJSON(list.value()));
    return;
  }
  // The history is a heavy read: it waits for a place among the others.
  const HeavyReadGate::Ticket heavy = AdmitHeavyRead(HeavyReads(), w, r);
  // Without a ticket the request ends here. The ticket is a named local, so it stays alive through
  // the query and the encoding, not just the admission.
  if (!heavy) return;
  Result<std::vector<AlarmEvent>> history = backend.History(limit, bounds[0], bounds[1]);
  if (!history.ok()) {
    DefaultLogger.Printf("错误: 获取报警记录失败: %v", history.status());
    if (AnswerStatementTimeout(w, history.status())) return;
    WriteError(w, 500, "获取报警记录失败：" + history.status().message());
    return;
  }
  WriteJsonBody(w, 200, EncodeAlarmHistoryJSON(history.value()));
}

void handleAckAlarm(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (r.method != "POST") return MethodNotAllowed(w, "POST");
  std::optional<std::string> by = Authorized(backend, w, r);
  if (!by) return;
  std::optional<int64_t> eventID = PathNumber(r, w, "无效的报警ID");
  // The order of the operands is the order of the refusals: 400 for the number, 413 for the body,
  // 503 for the tables. The first failure stops the rest, so only one answer is written.
  if (!eventID || !BodyFits(r, w) || !CheckAvailable(backend, w)) return;

  // The body is optional: {"comment":"…"}, or the older {"by":"…"} whose text
  // becomes the comment. Who acknowledged is the token's name.
  std::optional<std::string> comment;
  const bool blank = r.body.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    // With exceptions off, malformed JSON comes back as a discarded value. That is not an object,
    // so it gets the same 400 as valid JSON of another type.
    const nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) {
      WriteError(w, 400, "无效的确认：请求体应为 {\"comment\": \"说明\"}");
      return;
    }
    // The order matters: "comment" comes last and overrides "by" when both have text. An empty
    // string does not override, so {"by":"a","comment":""} keeps "a". A null member counts as
    // absent.
    for (const char* member : {"by", "comment"}) {
      auto it = doc.find(member);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        WriteError(w, 400, "无效的确认：请求体应为 {\"comment\": \"说明\"}");
        return;
      }
      if (!it->get_ref<const std::string&>().empty()) comment = it->get<std::string>();
    }
    for (auto& [key, value] : doc.items()) {
      if (key != "by" && key != "comment") {
        WriteError(w, 400, "无效的确认：未知的成员: " + key);
        return;
      }
    }
  }
  if (comment) {
    size_t chars = 0;
    bool control = false;
    for (unsigned char c : *comment) {
      // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). A three-byte Chinese
      // character adds 1, so 500 of them pass although they take 1500 bytes.
      chars += (c & 0xC0) != 0x80;
      // Everything below 0x20 is refused, which includes tab and line breaks.
      control = control || c < 0x20 || c == 0x7F;
    }
    if (chars > kMaxCommentLength || control) {
      WriteError(w, 400, "无效的确认：comment 应为不超过 500 个字符且不含控制字符的文本");
      return;
    }
  }
  Result<std::optional<AlarmEvent>> acked = backend.Acknowledge(*eventID, *by, comment);
  if (!acked.ok()) {
    DefaultLogger.Printf("错误: 确认报警失败: %v", acked.status());
    WriteError(w, 500, "确认报警失败：" + acked.status().message());
    return;
  }
  if (!acked.value()) {
    WriteError(w, 404, "没有该报警记录");
    return;
  }
  DefaultLogger.Printf("报警 %d 已由 %s 确认", *eventID, EscapeForLog(*by));
  std::string body;
  // Passing the failed status on turns the answer into a 500 and discards the partial `body`. The
  // acknowledgement itself is already stored by then.
  if (Status st = AppendAlarmEventJSON(body, *acked.value()); !st.ok()) {
    WriteJsonBody(w, 200, st);
    return;
  }
  body += '\n';
  WriteJsonBody(w, 200, std::move(body));
}

void handleSettingsHistory(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  std::optional<int64_t> sensorID = PathNumber(r, w, "无效的传感器ID");
  if (!sensorID) return;
  int64_t limit = kDefaultChangesLimit;
  if (const std::string text = DecodeQuery(r.rawQuery).Get("limit"); !text.empty()) {
    Result<int64_t> v = ParseDecimalInt64(text);
    if (!v.ok() || v.value() < 1) {
      WriteError(w, 400, "无效的记录数限制");
      return;
    }
    limit = v.value();
  }
  if (!CheckAvailable(backend, w)) return;
  Result<std::vector<SettingsChange>> list = backend.SettingsHistory(*sensorID, limit);
  if (!list.ok()) {
    DefaultLogger.Printf("错误: 获取设置变更记录失败: %v", list.status());
    WriteError(w, 500, "获取设置变更记录失败：" + list.status().message());
    return;
  }
  WriteJsonBody(w, 200, EncodeSettingsChangesJSON(list.value()));
}

// Does not ask CheckAvailable, so it answers even when the alarm service did not start.
void handleFirstReading(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  QueryValues query = DecodeQuery(r.rawQuery);
  Result<int64_t> sensorID = ParseDecimalInt64(query.Get("sensor_id"));
  if (!sensorID.ok()) {
    WriteError(w, 400, "无效的传感器ID");
    return;
  }
  DateTime bounds[2];
  if (!DateBounds(query, w, bounds)) return;
  Result<std::optional<SensorData>> first = backend.FirstReading(sensorID.value(), bounds[0], bounds[1]);
  if (!first.ok()) {
    DefaultLogger.Printf("错误: 获取窗口的第一条读数失败: %v", first.status());
    WriteError(w, 500, "获取数据失败：" + first.status().message());
    return;
  }
  // No reading in the window is a normal outcome: 200 with the JSON value null, not 404.
  if (!first.value()) {
    WriteJsonBody(w, 200, std::string("null\n"));
    return;
  }
  // The reading as /api/data writes it, alone instead of in a list.
  Result<std::string> list = EncodeSensorDataJSON(std::vector<SensorData>{*first.value()});
  if (list.ok() && list->size() >= 3 && list->front() == '[') {
    // Counts on the list ending in "]" and a newline. Three bytes go, the two brackets and the
    // newline, and the newline is put back: [{"a":1}] with its newline has 10 bytes, and the 7
    // from position 1 are {"a":1}.
    list.value() = list->substr(1, list->size() - 3) + "\n";
  }
  WriteJsonBody(w, 200, std::move(list));
}

void handleSensorStates(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  if (!CheckAvailable(backend, w)) return;
  WriteJsonBody(w, 200, EncodeSensorStatesJSON(backend.States()));
}

// The handlers keep a reference to `backend`, which must outlive the router. The offset header is
// set after the handler returns, so error answers carry it as well.
void AddAlarmRoutes(Router& router, AlarmBackend& backend) {
  const auto bind = [&backend](auto handler) -> HttpHandler {
    return [handler, &backend](HttpResponse& w, const HttpRequest& r) {
      handler(backend, w, r);
      SetUtcOffsetHeader(w);
    };
  };
  router.Handle("/api/sensor-settings", bind(handleSensorSettings));
  router.Handle("/api/sensor-settings/{}", bind(handleSensorSetting));
  router.Handle("/api/alarms", bind(handleGetAlarms));
  router.Handle("/api/alarms/{}/ack", bind(handleAckAlarm));
  router.Handle("/api/sensor-states", bind(handleSensorStates));
  router.Handle("/api/sensor-settings/{}/history", bind(handleSettingsHistory));
  router.Handle("/api/first-reading", bind(handleFirstReading));
}

// ---- JSON ----

namespace {

double Units(int64_t thousandths) { return store::FromThousandths(thousandths); }

// On an error `out` keeps what was appended so far. Callers must discard it or cut it back, as
// EncodeAlarmNotification does.
Status AppendChanges(std::string& out, const std::optional<AxisChanges>& c) {
  if (!c) {
    out += "null";
    return Status::Ok();
  }
  out += "{\"x\":";
  if (Status s = AppendJsonDouble(out, Units(c->x)); !s.ok()) return s;
  out += ",\"y\":";
  if (Status s = AppendJsonDouble(out, Units(c->y)); !s.ok()) return s;
  out += ",\"z\":";
  if (Status s = AppendJsonDouble(out, Units(c->z)); !s.ok()) return s;
  out += '}';
  return Status::Ok();
}

void AppendAxis(std::string& out, const std::optional<AlarmAxis>& a) {
  if (a) {
    AppendJsonString(out, AlarmAxisName(*a));
  } else {
    out += "null";
  }
}

// The page's words for the states.
std::string_view StateWord(AlarmState s) {
  // There is no default, so compilers can warn when a new state is added without a word. The
  // return after the switch covers values outside the enum.
  switch (s) {
    case AlarmState::kNormal: return "正常";
    case AlarmState::kRate: return "速率超限";
    case AlarmState::kNoData: return "无数据";
    case AlarmState::kAmber: return "预警";
    case AlarmState::kRed: return "报警";
  }
  return "正常";
}

}  // namespace

// Appends one object without a newline, so it can be nested in lists and messages. On an error
// `out` is left with an unfinished object that the caller must drop.
Status AppendAlarmEventJSON(std::string& out, const AlarmEvent& e) {
  out += "{\"id\":";
  AppendJsonInt(out, e.id);
  out += ",\"sensor_id\":";
  AppendJsonInt(out, e.sensorID);
  out += ",\"from\":";
  AppendJsonString(out, AlarmStateName(e.from));
  out += ",\"to\":";
  AppendJsonString(out, AlarmStateName(e.to));
  out += ",\"change\":";
  if (Status s = AppendJsonDouble(out, Units(e.change)); !s.ok()) return s;
  out += ",\"rate_per_day\":";
  // Unlike the changes, the rate is already a double in units, so it does not go through Units.
  if (Status s = AppendJsonOptionalDouble(out, e.ratePerDay); !s.ok()) return s;
  out += ",\"reading_id\":";
  AppendJsonOptionalInt(out, e.readingID);
  out += ",\"timestamp\":";
  if (Status s = AppendJsonDateTime(out, e.timestamp); !s.ok()) return s;
  out += ",\"acked_by\":";
  AppendJsonOptionalString(out, e.ackedBy);
  out += ",\"acked_at\":";
  if (Status s = AppendJsonOptionalDateTime(out, e.ackedAt); !s.ok()) return s;
  out += ",\"axis\":";
  AppendAxis(out, e.axis);
  out += ",\"changes\":";
  if (Status s = AppendChanges(out, e.changes); !s.ok()) return s;
  out += ",\"since\":";
  if (Status s = AppendJsonOptionalDateTime(out, e.since); !s.ok()) return s;
  out += ",\"muted\":";
  out += e.muted ? "true" : "false";
  out += ",\"comment\":";
  AppendJsonOptionalString(out, e.comment);
  out += ",\"sequence\":";
  AppendJsonInt(out, e.sequence);
  out += '}';
  return Status::Ok();
}

Result<std::string> EncodeAlarmHistoryJSON(const std::vector<AlarmEvent>& events) {
  return EncodeJsonArray(events, AppendAlarmEventJSON);
}

Result<std::string> EncodeSensorStatesJSON(const std::vector<SensorState>& states) {
  return EncodeJsonArray(states, [](std::string& out, const SensorState& s) -> Status {
    out += "{\"sensor_id\":";
    AppendJsonInt(out, s.sensorID);
    out += ",\"state\":";
    AppendJsonString(out, AlarmStateName(s.state));
    out += ",\"change\":";
    // The change is in thousandths and is converted only if present; without one the member is
    // null rather than 0.
    if (Status st = AppendJsonOptionalDouble(
            out, s.change ? std::optional<double>(Units(*s.change)) : std::nullopt);
        !st.ok()) {
      return st;
    }
    out += ",\"rate_per_day\":";
    if (Status st = AppendJsonOptionalDouble(out, s.ratePerDay); !st.ok()) return st;
    out += ",\"reading_id\":";
    AppendJsonOptionalInt(out, s.readingID);
    out += ",\"axis\":";
    AppendAxis(out, s.axis);
    out += ",\"changes\":";
    if (Status st = AppendChanges(out, s.changes); !st.ok()) return st;
    out += ",\"no_data\":";
    out += s.noData ? "true" : "false";
    out += ",\"since\":";
    if (Status st = AppendJsonOptionalDateTime(out, s.since); !st.ok()) return st;
    out += ",\"last_reading_at\":";
    if (Status st = AppendJsonOptionalDateTime(out, s.lastReadingAt); !st.ok()) return st;
    out += ",\"muted_until\":";
    if (Status st = AppendJsonOptionalDateTime(out, s.mutedUntil); !st.ok()) return st;
    out += ",\"muted\":";
    out += s.muted ? "true" : "false";
    out += '}';
    return Status::Ok();
  });
}

Result<std::string> EncodeActiveAlarmsJSON(const std::vector<AlarmEvent>& active) {
  return EncodeJsonArray(active, [](std::string& out, const AlarmEvent& e) -> Status {
    out += "{\"sensor_id\":";
    AppendJsonInt(out, e.sensorID);
    out += ",\"state\":";
    // The state an event led to is reported as the sensor's state for as long as that event is
    // active.
    AppendJsonString(out, AlarmStateName(e.to));
    out += ",\"since\":";
    // The episode's start; events written before it was kept have their own time.
    if (Status s = AppendJsonDateTime(out, e.since ? *e.since : e.timestamp); !s.ok()) return s;
    out += ",\"event\":";
    if (Status s = AppendAlarmEventJSON(out, e); !s.ok()) return s;
    out += '}';
    return Status::Ok();
  });
}

// Cannot fail: a part that does not encode is replaced by null, so the receiver still gets valid
// JSON.
std::string EncodeAlarmNotification(const AlarmEvent& e, const SensorSettings* settings) {
  std::string out = "{\"event\":";
  size_t mark = out.size();
  if (!AppendAlarmEventJSON(out, e).ok()) {
    // Cuts off whatever the failed encoder had appended after the mark. Without this the null
    // would follow half an object.
    out.resize(mark);
    out += "null";
  }
  out += ",\"sensor\":";
  mark = out.size();
  if (!settings || !AppendSensorSettingsJSON(out, *settings).ok()) {
    out.resize(mark);
    out += "null";
  }
  // Repeats the event's sequence at the top level, where it is present even if the event itself
  // became null.
  out += ",\"sequence\":";
  AppendJsonInt(out, e.sequence);
  out += "}\n";
  return out;
}

// With the name B1, sensor 7, unit mm and a change of 12500 on x from amber to red this gives "传感器
// B1 (7): 报警 (原为预警), X +12.500 mm", followed by the time. Name, unit, change and time are each
// left out when missing.
std::string AlarmRobotText(const AlarmEvent& e, const SensorSettings* settings) {
  std::string text = "传感器 ";
  if (settings && !settings->name.empty()) {
    text += settings->name + " (" + std::to_string(e.sensorID) + ")";
  } else {
    text += std::to_string(e.sensorID);
  }
  text += ": ";
  text += StateWord(e.to);
  text += " (原为";
  text += StateWord(e.from);
  text += ")";
  if (e.axis && e.changes) {
    const int64_t v = *e.axis == AlarmAxis::kX   ? e.changes->x
                      : *e.axis == AlarmAxis::kY ? e.changes->y
                                                 : e.changes->z;
    char buf[64];
    // The sign is always printed, and three decimals show the thousandths in full. Even the
    // largest int64 leaves 16 digits before the point, well within 64 bytes.
    std::snprintf(buf, sizeof buf, ", %c %+.3f",
                  static_cast<char>(AlarmAxisName(*e.axis)[0] - 'a' + 'A'), Units(v));
    text += buf;
    if (settings && !settings->unit.empty()) text += " " + settings->unit;
  }
  std::string when;
  // The JSON form comes with quotes around it, and the substring takes them off. If the time
  // cannot be written, the text simply ends without it.
  if (AppendJsonDateTime(when, e.timestamp).ok() && when.size() >= 2) {
    text += ", 时间 " + when.substr(1, when.size() - 2);
  }
  return text;
}
