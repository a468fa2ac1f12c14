#include "alarm_api.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "api.h"
#include "json.h"
#include "log_limit.h"
#include "logger.h"

namespace {

constexpr int64_t kDefaultAlarmLimit = 500;
constexpr size_t kMaxAckNameLength = 100;

// Set once by InitAdminToken before serving; only read afterwards.
std::optional<std::string> adminToken;

const std::string* FindHeader(const HttpRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (SameName(n, name)) return &v;
  }
  return nullptr;
}

class ProcessTables final : public AlarmBackend {
 public:
  bool Available() override { return alarms != nullptr; }
  const std::optional<std::string>& AdminToken() override { return adminToken; }
  Result<std::vector<SensorSettings>> AllSettings() override { return LoadAllSensorSettings(); }
  Result<std::optional<SensorSettings>> Settings(int64_t id) override {
    return LoadSensorSettings(id);
  }
  Status SaveSettings(const SensorSettings& s) override {
    if (Status st = SaveSensorSettings(s); !st.ok()) return st;
    return alarms ? alarms->SettingsChanged(s.sensorID) : Status::Ok();
  }
  Result<bool> DeleteSettings(int64_t id) override {
    Result<bool> removed = DeleteSensorSettings(id);
    if (removed.ok() && alarms) {
      if (Status st = alarms->SettingsChanged(id); !st.ok()) return st;
    }
    return removed;
  }
  Result<std::optional<SensorData>> Reading(int64_t id) override { return GetSensorDataByID(id); }
  Result<std::vector<AlarmEvent>> History(int64_t limit, const DateTime& startDate,
                                          const DateTime& endDate) override {
    return LoadAlarmHistory(limit, startDate, endDate);
  }
  Result<std::vector<AlarmEvent>> Active() override { return LoadActiveAlarms(); }
  std::vector<SensorState> States() override {
    return alarms ? alarms->States() : std::vector<SensorState>();
  }
  Result<std::optional<AlarmEvent>> Acknowledge(int64_t id, const std::string& by) override {
    Result<bool> done = AcknowledgeAlarm(id, by);
    if (!done.ok()) return done.status();
    if (!done.value()) return std::optional<AlarmEvent>();
    return LoadAlarmEvent(id);
  }
};

void WriteJsonBody(HttpResponse& w, int status, Result<std::string> body) {
  if (!body.ok()) {
    DefaultLogger().Printf("错误: 编码JSON失败: %v", body.status());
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
// the request carries none.
bool Authorized(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  const std::optional<std::string>& token = backend.AdminToken();
  if (!token) {
    WriteError(w, 403, "未配置管理令牌，设置为只读");
    return false;
  }
  const std::string* header = FindHeader(r, "Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (!header || header->size() <= kScheme.size() ||
      !SameName(std::string_view(*header).substr(0, kScheme.size()), kScheme)) {
    WriteError(w, 401, "需要管理令牌");
    w.SetHeader("WWW-Authenticate", "Bearer");
    return false;
  }
  std::string_view presented = std::string_view(*header).substr(kScheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  if (!ConstantTimeEquals(presented, *token)) {
    // A guesser's every try must not become a line: one a second, the rest
    // summed up.
    static ClientLineLimit* const refusals = new ClientLineLimit("拒绝了令牌错误的写请求");
    if (refusals->Admit(r.peer)) {
      DefaultLogger().Printf("拒绝了令牌错误的写请求: %s %s", EscapeForLog(r.method),
                             EscapeForLog(r.rawPath));
    }
    WriteError(w, 403, "管理令牌错误");
    return false;
  }
  return true;
}

bool CheckAvailable(AlarmBackend& backend, HttpResponse& w) {
  if (backend.Available()) return true;
  WriteError(w, 503, "传感器设置和报警不可用：数据库中没有 sensor_settings 或 alarm_events 表");
  return false;
}

std::optional<int64_t> PathNumber(const HttpRequest& r, HttpResponse& w, const char* refusal) {
  Result<int64_t> v = r.pathParams.empty() ? Result<int64_t>(Status::Error(""))
                                           : ParseDecimalInt64(r.pathParams.front());
  if (!v.ok()) {
    WriteError(w, 400, refusal);
    return std::nullopt;
  }
  return v.value();
}

bool BodyFits(const HttpRequest& r, HttpResponse& w) {
  if (!r.bodyTooLarge) return true;
  WriteError(w, 413, "请求体过大");
  return false;
}

// Fills the baseline from `baseline_reading_id`: the reading must be one of
// this sensor's, and a baseline given beside it must be that reading's.
bool TakeBaselineReading(AlarmBackend& backend, HttpResponse& w, SettingsUpdate& u) {
  SensorSettings& s = u.settings;
  if (!s.baselineReadingID) return true;
  Result<std::optional<SensorData>> reading = backend.Reading(*s.baselineReadingID);
  if (!reading.ok()) {
    DefaultLogger().Printf("错误: 读取基准读数失败: %v", reading.status());
    WriteError(w, 500, "读取基准读数失败：" + reading.status().message());
    return false;
  }
  if (!reading.value() || reading.value()->SensorID != s.sensorID) {
    WriteError(w, 400, "无效的传感器设置：baseline_reading_id 不是该传感器的读数");
    return false;
  }
  const SensorData& d = *reading.value();
  Baseline b;
  for (auto [value, axis] : {std::pair{d.X, &b.x}, std::pair{d.Y, &b.y}, std::pair{d.Z, &b.z}}) {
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
  s.baseline = b;
  s.baselineTime = d.Timestamp;
  return true;
}

void PutSetting(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r, int64_t sensorID) {
  Result<SettingsUpdate> u = ParseSensorSettingsBody(sensorID, r.body);
  if (!u.ok()) {
    WriteError(w, 400, "无效的传感器设置：" + u.status().message());
    return;
  }
  if (!TakeBaselineReading(backend, w, u.value())) return;
  // A baseline written back unchanged keeps the time it was set.
  SensorSettings& s = u->settings;
  if (u->baselineGiven && !s.baselineReadingID) {
    Result<std::optional<SensorSettings>> old = backend.Settings(sensorID);
    if (old.ok() && old.value() && old.value()->baseline == s.baseline) {
      s.baselineTime = old.value()->baselineTime;
    }
  }
  if (Status st = backend.SaveSettings(u->settings); !st.ok()) {
    DefaultLogger().Printf("错误: 保存传感器设置失败: %v", st);
    WriteError(w, 500, "保存传感器设置失败：" + st.message());
    return;
  }
  DefaultLogger().Printf("传感器 %d 的设置已更新", sensorID);
  Result<std::optional<SensorSettings>> saved = backend.Settings(sensorID);
  if (!saved.ok() || !saved.value()) {
    WriteError(w, 500, "读取传感器设置失败：" +
                           (saved.ok() ? std::string("保存后未找到") : saved.status().message()));
    return;
  }
  WriteJsonBody(w, 200, EncodeSensorSettingsJSON(*saved.value()));
}

}  // namespace

AlarmBackend& ProcessAlarmBackend() {
  static ProcessTables* const backend = new ProcessTables;
  return *backend;
}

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

Result<std::optional<std::string>> LoadAdminToken(
    const std::function<const char*(const char*)>& getenv) {
  const char* path = getenv("VANTREL_ADMIN_TOKEN_FILE");
  if (!path || !*path) return std::optional<std::string>();
  Result<std::string> content = store::ReadSecretFile(path, "管理令牌文件", 1 << 16);
  if (!content.ok()) return content.status();
  if (content->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(content.value()));
}

void InitAdminToken() {
  Result<std::optional<std::string>> token = LoadAdminToken(std::getenv);
  if (!token.ok()) {
    LogTo(Logger, "%v，传感器设置和报警确认为只读", token.status());
    return;
  }
  adminToken = std::move(token.value());
}

void handleSensorSettings(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  if (!CheckAvailable(backend, w)) return;
  Result<std::vector<SensorSettings>> all = backend.AllSettings();
  if (!all.ok()) {
    DefaultLogger().Printf("错误: 获取传感器设置失败: %v", all.status());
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
  if (!read && !Authorized(backend, w, r)) return;
  std::optional<int64_t> sensorID = PathNumber(r, w, "无效的传感器ID");
  if (!sensorID || !CheckAvailable(backend, w)) return;

  if (r.method == "PUT") {
    if (BodyFits(r, w)) PutSetting(backend, w, r, *sensorID);
    return;
  }
  if (r.method == "DELETE") {
    Result<bool> removed = backend.DeleteSettings(*sensorID);
    if (!removed.ok()) {
      DefaultLogger().Printf("错误: 删除传感器设置失败: %v", removed.status());
      WriteError(w, 500, "删除传感器设置失败：" + removed.status().message());
      return;
    }
    if (!removed.value()) {
      WriteError(w, 404, "该传感器没有设置");
      return;
    }
    DefaultLogger().Printf("传感器 %d 的设置已删除", *sensorID);
    std::string body = "{\"sensor_id\":";
    AppendJsonInt(body, *sensorID);
    body += ",\"deleted\":true}\n";
    WriteJsonBody(w, 200, std::move(body));
    return;
  }
  Result<std::optional<SensorSettings>> s = backend.Settings(*sensorID);
  if (!s.ok()) {
    DefaultLogger().Printf("错误: 获取传感器设置失败: %v", s.status());
    WriteError(w, 500, "获取传感器设置失败：" + s.status().message());
    return;
  }
  if (!s.value()) {
    WriteError(w, 404, "该传感器没有设置");
    return;
  }
  WriteJsonBody(w, 200, EncodeSensorSettingsJSON(*s.value()));
}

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
  const char* names[2] = {"start_date", "end_date"};
  const char* refusals[2] = {"无效的开始日期", "无效的结束日期"};
  for (int i = 0; i < 2; ++i) {
    const std::string text = query.Get(names[i]);
    if (text.empty()) continue;
    Result<DateTime> v = ParseMinuteDateTime(text);
    if (!v.ok()) {
      WriteError(w, 400, refusals[i]);
      return;
    }
    bounds[i] = v.value();
  }
  if (!CheckAvailable(backend, w)) return;

  if (active == "1") {
    Result<std::vector<AlarmEvent>> list = backend.Active();
    if (!list.ok()) {
      DefaultLogger().Printf("错误: 获取当前报警失败: %v", list.status());
      WriteError(w, 500, "获取当前报警失败：" + list.status().message());
      return;
    }
    WriteJsonBody(w, 200, EncodeActiveAlarmsJSON(list.value()));
    return;
  }
  // The history is a heavy read: it waits for a place among the others.
  const HeavyReadGate::Ticket heavy = AdmitHeavyRead(HeavyReads(), w);
  if (!heavy) return;
  Result<std::vector<AlarmEvent>> history = backend.History(limit, bounds[0], bounds[1]);
  if (!history.ok()) {
    DefaultLogger().Printf("错误: 获取报警记录失败: %v", history.status());
    if (AnswerStatementTimeout(w, history.status())) return;
    WriteError(w, 500, "获取报警记录失败：" + history.status().message());
    return;
  }
  WriteJsonBody(w, 200, EncodeAlarmHistoryJSON(history.value()));
}

void handleAckAlarm(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (r.method != "POST") return MethodNotAllowed(w, "POST");
  if (!Authorized(backend, w, r)) return;
  std::optional<int64_t> eventID = PathNumber(r, w, "无效的报警ID");
  if (!eventID || !BodyFits(r, w) || !CheckAvailable(backend, w)) return;

  const nlohmann::json doc = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  auto by = doc.is_object() ? doc.find("by") : doc.end();
  if (!doc.is_object() || by == doc.end() || !by->is_string() ||
      by->get_ref<const std::string&>().empty()) {
    WriteError(w, 400, "无效的确认：请求体应为 {\"by\": \"确认人\"}");
    return;
  }
  const std::string& name = by->get_ref<const std::string&>();
  size_t chars = 0;
  bool control = false;
  for (unsigned char c : name) {
    chars += (c & 0xC0) != 0x80;
    control = control || c < 0x20 || c == 0x7F;
  }
  if (chars > kMaxAckNameLength || control) {
    WriteError(w, 400, "无效的确认：by 应为不超过 100 个字符且不含控制字符的文本");
    return;
  }
  Result<std::optional<AlarmEvent>> acked = backend.Acknowledge(*eventID, name);
  if (!acked.ok()) {
    DefaultLogger().Printf("错误: 确认报警失败: %v", acked.status());
    WriteError(w, 500, "确认报警失败：" + acked.status().message());
    return;
  }
  if (!acked.value()) {
    WriteError(w, 404, "没有该报警记录");
    return;
  }
  DefaultLogger().Printf("报警 %d 已由 %s 确认", *eventID, EscapeForLog(name));
  std::string body;
  if (Status st = AppendAlarmEventJSON(body, *acked.value()); !st.ok()) {
    WriteJsonBody(w, 200, st);
    return;
  }
  body += '\n';
  WriteJsonBody(w, 200, std::move(body));
}

void handleSensorStates(AlarmBackend& backend, HttpResponse& w, const HttpRequest& r) {
  if (!IsRead(r)) return MethodNotAllowed(w, "GET, HEAD");
  if (!CheckAvailable(backend, w)) return;
  WriteJsonBody(w, 200, EncodeSensorStatesJSON(backend.States()));
}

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
}
