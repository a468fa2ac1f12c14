#include "api.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <unordered_set>
#include <memory>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include "alarm_api.h"
#include "cli.h"
#include "client_registry.h"
#include "dashboard.h"
#include "json.h"
#include "log_limit.h"
#include "logger.h"
#include "metrics.h"
#include "movement.h"
#include "services.h"
#include "spool.h"
#include "statement_limit.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Status DateError(std::string_view text, std::string_view fault) {
  return Status::Error("无法解析时间 \"" + std::string(text) + "\": " + std::string(fault));
}

// The store, the registry and the spool of the running server's services, as
// the handlers see them.
class ServicesBackend final : public ApiBackend {
 public:
  explicit ServicesBackend(Services& services)
      : services_(services), store_(services.store()), registry_(services.registry()) {}

  Result<SensorDataList> Readings(std::optional<int64_t> sensorID, int64_t limit,
                                  const DateTime& startDate, const DateTime& endDate) override {
    return sensorID ? store_.GetSensorData(*sensorID, limit, startDate, endDate)
                    : store_.GetAllSensorData(limit, startDate, endDate);
  }
  Result<SensorDataList> ReadingsAt(std::optional<int64_t> sensorID, const DateTime& at,
                                    int64_t beforeID, int64_t limit) override {
    return store_.GetReadingsAtBefore(sensorID, at, beforeID, limit);
  }
  Result<SensorIDList> SensorIDs() override { return store_.GetAllSensorIDs(); }
  std::optional<Baseline> SensorBaseline(int64_t sensorID) override {
    Result<std::optional<SensorSettings>> s = LoadSensorSettings(sensorID);
    if (!s.ok() || !s.value()) return std::nullopt;
    return s.value()->baseline;
  }
  std::vector<ClientSnapshotEntry> Clients() override { return registry_.Snapshot(); }
  void ClientsPiece(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) override {
    registry_.Next(walk, out);
  }
  Result<SeriesBucketList> Series(int64_t sensorID, int64_t buckets, const DateTime& startDate,
                                  const DateTime& endDate) override {
    return store_.GetSensorSeries(sensorID, buckets, startDate, endDate);
  }
  Result<SensorDataList> Latest() override { return store_.GetLatestSensorData(); }
  size_t ClientCount() override { return registry_.Count(); }
  Health CheckHealth() override {
    Health h;
    h.store = store_.CheckHealth(kHealthTimeout);
    if (std::optional<SpoolCounters> spool = SpoolFigures()) {
      h.spoolLength = spool->length;
      if (spool->failing) h.spool = Status::Error("暂存文件无法写入，读数正在丢失");
    }
    h.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
    return h;
  }
  std::string MetricsPage() override {
    metrics::Gathered g;
    {
      const ConnectionPool::Stats s = store_.pool().GetStats();
      g.pool = metrics::PoolFigures{s.open,          s.open - s.idle, s.idle,
                                    s.maxOpen,       s.waits,         s.waitSeconds,
                                    s.maxOpen - s.queryLimit, s.waitTimeouts};
    }
    g.registryEntries = static_cast<int64_t>(registry_.Count());
    g.registryEvictions = static_cast<int64_t>(registry_.Evictions());
    if (std::optional<SpoolCounters> spool = SpoolFigures()) {
      g.spoolLength = spool->length;
      g.spoolBytes = spool->bytes;
      g.readingsLost = spool->lost;
    }
    const HeavyReadGate::Figures heavy = HeavyReadAdmission().GetFigures();
    g.heavyReads = metrics::HeavyReadFigures{heavy.admitted, heavy.refused, heavy.waiting};
    g.process = metrics::ReadProcessFigures();
    g.version = std::string(Version());
    return metrics::Render(metrics::Server(), g);
  }

 private:
  std::optional<SpoolCounters> SpoolFigures() const {
    if (!services_.spoolOpen()) return std::nullopt;
    return services_.spool().Counters();
  }

  // How long the health check may take per step (log-in, query).
  static constexpr std::chrono::seconds kHealthTimeout{2};
  Services& services_;
  Store& store_;
  ClientRegistry& registry_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

constexpr int64_t kDefaultLimit = 500;
constexpr int64_t kDefaultBuckets = 1000;
constexpr int64_t kMostBuckets = 10000;

// The parameter checks that /api/data and /api/series share. Each returns
// false after logging the refused text and writing the 400 answer.
bool ReadSensorID(const std::string& text, int64_t& sensorID, HttpResponse& w) {
  Result<int64_t> v = ParseDecimalInt64(text);
  if (!v.ok()) {
    DefaultLogger.Printf("错误: 无效的传感器ID: %s", EscapeForLog(text));
    WriteError(w, 400, "无效的传感器ID");
    return false;
  }
  sensorID = v.value();
  return true;
}

bool ReadLimit(const std::string& text, int64_t& limit, HttpResponse& w) {
  if (text.empty()) return true;
  Result<int64_t> v = ParseDecimalInt64(text);
  if (!v.ok() || v.value() < 1) {
    DefaultLogger.Printf("错误: 无效的记录数限制: %s", EscapeForLog(text));
    WriteError(w, 400, "无效的记录数限制");
    return false;
  }
  limit = v.value();
  return true;
}

bool ReadBuckets(const std::string& text, int64_t& buckets, HttpResponse& w) {
  if (text.empty()) return true;
  Result<int64_t> v = ParseDecimalInt64(text);
  if (!v.ok() || v.value() < 1 || v.value() > kMostBuckets) {
    DefaultLogger.Printf("错误: 无效的分组数: %s", EscapeForLog(text));
    WriteError(w, 400, "无效的分组数");
    return false;
  }
  buckets = v.value();
  return true;
}

// start_date and end_date; an empty text leaves its date at no bound.
bool ReadWindow(const std::string& startText, const std::string& endText, DateTime& startDate,
                DateTime& endDate, HttpResponse& w) {
  if (!startText.empty()) {
    Result<DateTime> v = ParseMinuteDateTime(startText);
    if (!v.ok()) {
      DefaultLogger.Printf("错误: 无效的开始日期: %s, %v", EscapeForLog(startText),
                             EscapeForLog(v.status().message()));
      WriteError(w, 400, "无效的开始日期");
      return false;
    }
    startDate = v.value();
  }
  if (!endText.empty()) {
    Result<DateTime> v = ParseMinuteDateTime(endText);
    if (!v.ok()) {
      DefaultLogger.Printf("错误: 无效的结束日期: %s, %v", EscapeForLog(endText),
                             EscapeForLog(v.status().message()));
      WriteError(w, 400, "无效的结束日期");
      return false;
    }
    endDate = v.value();
  }
  return true;
}

int64_t LocalUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}
// Rows per store call and per piece of a streamed /api/data body: a request
// holds this many rows at a time and no database connection between pages,
// whatever its limit and however slowly its client reads.
constexpr int64_t kRowsPerPage = 500;

// One microsecond before `t`, the finest step a stored timestamp has: the
// inclusive upper bound that leaves out the second `t` itself.
DateTime JustBefore(DateTime t) {
  if (t.nanosecond >= 1000) {
    t.nanosecond -= 1000;
    return t;
  }
  t = civil::SecondBefore(t);
  t.nanosecond += 1'000'000'000 - 1000;
  return t;
}

// The pages of one /api/data answer after the first, newest first, each one
// store call and one piece of the body. A page ends inside some second; the
// rest of that second comes by id, highest first, skipping the ids the page
// already sent, and the next page starts below that second. So no row comes
// twice, none is left out, and no more than two pages of rows are held,
// however many rows share a second.
class ReadingPages {
 public:
  ReadingPages(ApiBackend& backend, std::optional<int64_t> sensor, int64_t limit,
               const DateTime& startDate)
      : backend_(backend), sensor_(sensor), limit_(limit), startDate_(startDate) {}

  // Notes a page read newest first (its rows of one second in any order):
  // the rest of its last second is to be read next.
  void SentPage(const std::vector<SensorData>& rows) {
    sent_ += static_cast<int64_t>(rows.size());
    second_ = rows.back().Timestamp;
    idsOfSecond_.clear();
    for (const SensorData& row : rows)
      if (row.Timestamp == second_) idsOfSecond_.insert(row.ID);
    beforeID_ = std::numeric_limits<int64_t>::max();
  }

  // Writes "[", the encoded first page's rows, every further page, "]\n".
  // False when writing failed or a page could not be read or encoded (then
  // logged as a whole answer's failure would be).
  bool Stream(const std::string& firstPage, const BodyWriter& write) {
    if (!write(std::string("[").append(RowsOf(firstPage)))) return false;
    bool more = true;
    while (more && sent_ < limit_) {
      const int64_t want = std::min(limit_ - sent_, kRowsPerPage);
      std::vector<SensorData> rows;
      if (!RestOfSecond(want, rows)) return false;
      bool fullPage = false;
      if (rows.empty()) {
        // The second is done: a page below it, ties in the store's order.
        if (store::IsZeroInstant(second_)) break;  // nothing stamped earlier
        Result<SensorDataList> page = backend_.Readings(sensor_, want, startDate_, JustBefore(second_));
        if (!page.ok()) return Failed("错误: 获取数据失败: %v", page.status());
        if (!page.value()) break;
        rows = std::move(*page.value());
        fullPage = static_cast<int64_t>(rows.size()) == want;
        more = fullPage;
      }
      Result<std::string> encoded = EncodeSensorDataJSON(rows);
      if (!encoded.ok()) return Failed("错误: 编码JSON失败: %v", encoded.status());
      if (fullPage || !more) {
        SentPage(rows);
        more = fullPage;
      } else {
        sent_ += static_cast<int64_t>(rows.size());
      }
      if (!write(std::string(",").append(RowsOf(encoded.value())))) return false;
    }
    DefaultLogger.Printf("成功获取到 %d 条数据记录", sent_);
    return write("]\n");
  }

 private:
  // An encoded page is "[row,...]\n": its rows are what lies between.
  static std::string_view RowsOf(const std::string& page) {
    return std::string_view(page).substr(1, page.size() - 3);
  }
  static bool Failed(LogFormatText<Status> format, const Status& error) {
    DefaultLogger.Printf(format, error);
    return false;
  }

  // Up to `want` rows of second_ below beforeID_ not sent yet; none once the
  // second is done. False when the store failed (logged).
  bool RestOfSecond(int64_t want, std::vector<SensorData>& rows) {
    while (beforeID_ > std::numeric_limits<int64_t>::min()) {
      const int64_t ask = want + static_cast<int64_t>(idsOfSecond_.size());
      Result<SensorDataList> page = backend_.ReadingsAt(sensor_, second_, beforeID_, ask);
      if (!page.ok()) return Failed("错误: 获取数据失败: %v", page.status());
      const size_t got = page.value() ? page.value()->size() : 0;
      for (size_t i = 0; i < got && static_cast<int64_t>(rows.size()) < want; ++i) {
        SensorData& row = (*page.value())[i];
        beforeID_ = row.ID;
        if (!idsOfSecond_.count(row.ID)) rows.push_back(std::move(row));
      }
      if (got < static_cast<size_t>(ask) && static_cast<int64_t>(rows.size()) < want) {
        beforeID_ = std::numeric_limits<int64_t>::min();  // the second is done
      }
      if (!rows.empty()) return true;
    }
    return true;
  }

  ApiBackend& backend_;
  const std::optional<int64_t> sensor_;
  const int64_t limit_;
  const DateTime startDate_;
  int64_t sent_ = 0;
  DateTime second_;                          // the second being finished
  std::unordered_set<int64_t> idsOfSecond_;  // ids of it sent in a page
  int64_t beforeID_ = 0;                     // rest of the second: ids below this
};

// Puts a finished JSON body into the response, or the error response when
// the body could not be built (the response is left as it was until then).
void WriteJson(HttpResponse& w, Result<std::string> body, LogFormatText<Status> logFormat) {
  if (!body.ok()) {
    DefaultLogger.Printf(logFormat, body.status());
    WriteError(w, 500, "编码JSON失败：" + body.status().message());
    return;
  }
  w.status = 200;
  w.body = std::move(body.value());
  w.writeFailureLog = logFormat;
}

// Seconds since 1970 of `t` (its offset applied).
int64_t EpochSecondsOf(const DateTime& t) {
  tm fields{};
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  return static_cast<int64_t>(timegm(&fields)) - t.utcOffsetSeconds;
}

// A series window open towards the past reaches back to the sensor's first
// reading; one open towards the future ends now.
bool HeavySeries(const DateTime& startDate, const DateTime& endDate) {
  if (store::IsZeroInstant(startDate)) return true;
  const int64_t end = store::IsZeroInstant(endDate)
                          ? static_cast<int64_t>(time(nullptr))
                          : EpochSecondsOf(endDate);
  return end - EpochSecondsOf(startDate) > kHeavySeriesWindowSeconds;
}

// The store error of a read: 503 for a statement past its time limit, else
// the 500 with `prefix` and the error's text; logged with `logFormat` either way.
void WriteStoreError(HttpResponse& w, LogFormatText<Status> logFormat, std::string_view prefix,
                     const Status& error) {
  DefaultLogger.Printf(logFormat, error);
  if (AnswerStatementTimeout(w, error)) return;
  WriteError(w, 500, std::string(prefix) + error.message());
}

}  // namespace

HeavyReadGate::Ticket AdmitHeavyRead(HeavyReadGate& gate, HttpResponse& w, const HttpRequest& r) {
  HeavyReadGate::Ticket ticket = gate.Enter();
  if (!ticket) {
    static ClientLineLimit* const lines = new ClientLineLimit("重型查询被拒绝");
    if (lines->Admit(r.peer)) {
      DefaultLogger.Printf("错误: 服务器繁忙，重型查询等待 %.3f 秒后被拒绝: %s (客户端 %s)",
                             std::chrono::duration<double>(gate.settings().wait).count(),
                             EscapeForLog(r.target), r.peer);
    }
    WriteError(w, 503, "服务器繁忙，请稍后重试");
    w.SetHeader("Retry-After", "1");
  }
  return ticket;
}

bool AnswerStatementTimeout(HttpResponse& w, const Status& error, bool begun) {
  if (!store::IsStatementTimeout(error)) return false;
  WriteError(w, 503, error.message(), begun);
  if (!begun) {
    const int64_t seconds = std::chrono::ceil<std::chrono::seconds>(store::kReadStatementLimit).count();
    w.SetHeader("Retry-After", std::to_string(seconds));
  }
  return true;
}

std::optional<Baseline> ApiBackend::SensorBaseline(int64_t) { return std::nullopt; }

Result<SensorDataList> ApiBackend::ReadingsAt(std::optional<int64_t> sensorID, const DateTime& at,
                                              int64_t beforeID, int64_t limit) {
  Result<SensorDataList> second =
      Readings(sensorID, std::numeric_limits<int64_t>::max(), at, at);
  if (!second.ok() || !second.value()) return second;
  std::vector<SensorData> rows;
  for (SensorData& row : *second.value())
    if (row.ID < beforeID) rows.push_back(std::move(row));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });
  if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
  if (rows.empty()) return SensorDataList();
  return SensorDataList(std::move(rows));
}

void ApiBackend::ClientsPiece(ClientWalk& walk, std::vector<ClientSnapshotEntry>& out) {
  std::vector<ClientSnapshotEntry> all = Clients();
  out.insert(out.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
  walk.done = true;
}

std::unique_ptr<ApiBackend> NewServicesBackend(Services& services) {
  return std::make_unique<ServicesBackend>(services);
}

void handleGetData(ApiBackend& backend, HttpResponse& w, const HttpRequest& r) {
  DefaultLogger.Printf("接收到获取数据请求: %s", EscapeForLog(r.target));
  w.SetHeader("Content-Type", "application/json");

  QueryValues query = DecodeQuery(r.rawQuery);
  const std::string sensorIDStr = query.Get("sensor_id");
  const std::string limitStr = query.Get("limit");
  const std::string startDateStr = query.Get("start_date");
  const std::string endDateStr = query.Get("end_date");

  const bool allSensors = sensorIDStr.empty() || sensorIDStr == "all";
  int64_t sensorID = 0;
  if (!allSensors && !ReadSensorID(sensorIDStr, sensorID, w)) return;
  int64_t limit = kDefaultLimit;
  if (!ReadLimit(limitStr, limit, w)) return;
  DateTime startDate, endDate;
  if (!ReadWindow(startDateStr, endDateStr, startDate, endDate, w)) return;

  // The first page is read before the status line: no rows is still 200
  // null, a failure still the 500 below, and an answer of one page is sent
  // whole, with its length, exactly as it always was.
  const std::optional<int64_t> sensor =
      allSensors ? std::nullopt : std::optional<int64_t>(sensorID);
  // An answer of more than one page holds its place from the first page to
  // the last piece of the body.
  HeavyReadGate::Ticket heavy;
  if (limit > kRowsPerPage) {
    heavy = AdmitHeavyRead(backend.HeavyReadAdmission(), w, r);
    if (!heavy) return;
  }
  const int64_t firstPage = std::min(limit, kRowsPerPage);
  Result<SensorDataList> data = backend.Readings(sensor, firstPage, startDate, endDate);
  if (!data.ok()) {
    WriteStoreError(w, "错误: 获取数据失败: %v", "获取数据失败：", data.status());
    return;
  }
  const size_t rows = data.value() ? data.value()->size() : 0;
  if (rows < static_cast<size_t>(firstPage) || limit == firstPage) {
    DefaultLogger.Printf("成功获取到 %d 条数据记录", rows);
    WriteJson(w, EncodeSensorDataJSON(data.value()), "错误: 编码JSON失败: %v");
    return;
  }
  Result<std::string> first = EncodeSensorDataJSON(data.value());
  if (!first.ok()) {
    WriteJson(w, std::move(first), "错误: 编码JSON失败: %v");
    return;
  }
  auto pages = std::make_shared<ReadingPages>(backend, sensor, limit, startDate);
  pages->SentPage(*data.value());
  w.status = 200;
  w.writeFailureLog = LogFormatText<Status>("错误: 编码JSON失败: %v");
  w.stream = [pages, heavy, first = std::move(first.value())](const BodyWriter& write) {
    return pages->Stream(first, write);
  };
}

void handleGetSensors(ApiBackend& backend, HttpResponse& w, const HttpRequest&) {
  DefaultLogger.Println("接收到获取传感器列表请求");
  w.SetHeader("Content-Type", "application/json");

  Result<SensorIDList> sensorIDs = backend.SensorIDs();
  if (!sensorIDs.ok()) {
    WriteStoreError(w, "错误: 获取传感器ID失败: %v", "获取传感器ID失败：", sensorIDs.status());
    return;
  }
  const size_t count = sensorIDs.value() ? sensorIDs.value()->size() : 0;
  DefaultLogger.Printf("成功获取到 %d 个传感器ID", count);
  WriteJson(w, EncodeSensorIDsJSON(sensorIDs.value()), "错误: 编码JSON失败: %v");
}

void handleGetClients(ApiBackend& backend, HttpResponse& w, const HttpRequest& r) {
  w.SetHeader("Content-Type", "application/json");
  constexpr const char* kFailure = "错误: 编码客户端信息JSON失败: %v";
  // The first piece is taken before the status line: a registry that fits
  // in it is answered whole, with its length, as it always was. A larger one
  // is streamed a piece at a time, so an answer holds one piece of entries
  // and no lock, however slowly its client reads.
  HeavyReadGate::Ticket heavy;
  if (backend.ClientCount() > kHeavyRegistryEntries) {
    heavy = AdmitHeavyRead(backend.HeavyReadAdmission(), w, r);
    if (!heavy) return;
  }
  ClientWalk walk;
  std::vector<ClientSnapshotEntry> entries;
  while (!walk.done && entries.empty()) backend.ClientsPiece(walk, entries);
  Result<std::string> first = EncodeClientsJSON(entries);
  if (walk.done || !first.ok()) {
    WriteJson(w, std::move(first), kFailure);
    return;
  }
  w.status = 200;
  w.writeFailureLog = LogFormatText<Status>(kFailure);
  // The heavy read's place is held until the body is done with.
  w.stream = [&backend, walk, heavy,
              first = std::move(first.value())](const BodyWriter& write) mutable {
    // An encoded piece is "[entry,...]\n": what follows "[" and precedes "]\n".
    const auto entriesOf = [](const std::string& piece) {
      return std::string_view(piece).substr(1, piece.size() - 3);
    };
    if (!write(std::string_view(first).substr(0, first.size() - 2))) return false;
    std::vector<ClientSnapshotEntry> piece;
    while (!walk.done) {
      piece.clear();
      backend.ClientsPiece(walk, piece);
      if (piece.empty()) continue;
      Result<std::string> encoded = EncodeClientsJSON(piece);
      if (!encoded.ok()) {
        DefaultLogger.Printf(kFailure, encoded.status());
        return false;
      }
      if (!write(std::string(",").append(entriesOf(encoded.value())))) return false;
    }
    return write("]\n");
  };
}

void handleHealthz(ApiBackend& backend, HttpResponse& w, const HttpRequest&) {
  const ApiBackend::Health h = backend.CheckHealth();
  const bool ok = h.store.ok() && h.spool.ok();
  std::string body = "{\"status\":";
  AppendJsonString(body, ok ? "ok" : "fail");
  body += ",\"database\":";
  AppendJsonString(body, h.store.ok() ? "ok" : "fail");
  if (!h.store.ok()) {
    body += ",\"database_error\":";
    AppendJsonString(body, h.store.message());
  }
  if (h.spoolLength) {
    body += ",\"spool\":";
    AppendJsonString(body, h.spool.ok() ? "ok" : "fail");
    if (!h.spool.ok()) {
      body += ",\"spool_error\":";
      AppendJsonString(body, h.spool.message());
    }
    body += ",\"spool_readings\":";
    AppendJsonInt(body, *h.spoolLength);
  }
  body += ",\"uptime_seconds\":";
  AppendJsonInt(body, h.uptimeSeconds);
  body += ",\"version\":";
  AppendJsonString(body, Version());
  body += "}\n";
  w.status = ok ? 200 : 503;
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  w.body = std::move(body);
}

void handleMetrics(ApiBackend& backend, HttpResponse& w, const HttpRequest&) {
  w.status = 200;
  w.SetHeader("Content-Type", metrics::kContentType);
  w.SetHeader("Cache-Control", "no-store");
  w.body = backend.MetricsPage();
}

void handleGetSeries(ApiBackend& backend, HttpResponse& w, const HttpRequest& r) {
  DefaultLogger.Printf("接收到获取曲线数据请求: %s", EscapeForLog(r.target));
  w.SetHeader("Content-Type", "application/json");

  QueryValues query = DecodeQuery(r.rawQuery);
  // One sensor only: an empty text or "all" is refused like any non-number.
  int64_t sensorID = 0;
  if (!ReadSensorID(query.Get("sensor_id"), sensorID, w)) return;
  int64_t buckets = kDefaultBuckets;
  if (!ReadBuckets(query.Get("buckets"), buckets, w)) return;
  DateTime startDate, endDate;
  if (!ReadWindow(query.Get("start_date"), query.Get("end_date"), startDate, endDate, w)) return;

  // Long windows are heavy also while the rollups serve them: twenty
  // clients asking a year each, ungated, held every read place for seconds
  // and ran into the time limit, and a 7-day series waited half a minute.
  HeavyReadGate::Ticket heavy;
  if (HeavySeries(startDate, endDate)) {
    heavy = AdmitHeavyRead(backend.HeavyReadAdmission(), w, r);
    if (!heavy) return;
  }
  Result<SeriesBucketList> series = backend.Series(sensorID, buckets, startDate, endDate);
  if (!series.ok()) {
    WriteStoreError(w, "错误: 获取数据失败: %v", "获取数据失败：", series.status());
    return;
  }
  const size_t count = series.value() ? series.value()->size() : 0;
  if (count) AddMovement(*series.value(), backend.SensorBaseline(sensorID));
  DefaultLogger.Printf("成功获取到 %d 个数据分组", count);
  WriteJson(w, EncodeSeriesJSON(series.value()), "错误: 编码JSON失败: %v");
}

void handleGetLatest(ApiBackend& backend, HttpResponse& w, const HttpRequest&) {
  DefaultLogger.Println("接收到获取最新读数请求");
  w.SetHeader("Content-Type", "application/json");

  Result<SensorDataList> latest = backend.Latest();
  if (!latest.ok()) {
    WriteStoreError(w, "错误: 获取最新读数失败: %v", "获取最新读数失败：", latest.status());
    return;
  }
  const size_t count = latest.value() ? latest.value()->size() : 0;
  DefaultLogger.Printf("成功获取到 %d 个传感器的最新读数", count);
  WriteJson(w, EncodeSensorDataJSON(latest.value()), "错误: 编码JSON失败: %v");
}

std::string UtcOffsetText(int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  const int64_t minutes = (seconds < 0 ? -seconds : seconds) / 60;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, static_cast<int>(minutes / 60),
                static_cast<int>(minutes % 60));
  return buf;
}

HttpHandler Bind(ApiHandler handler, ApiBackend& backend) {
  return [handler, &backend](HttpResponse& w, const HttpRequest& r) {
    handler(backend, w, r);
    SetUtcOffsetHeader(w);
  };
}

void SetUtcOffsetHeader(HttpResponse& w) {
  w.SetHeader(kUtcOffsetHeader, UtcOffsetText(LocalUtcOffsetSeconds()));
}

Router MakeRouter(ApiBackend& backend, AlarmBackend& alarmBackend) {
  Router router;
  router.Handle("/", handleIndex);
  router.Handle("/api/data", Bind(handleGetData, backend));
  router.Handle("/api/sensors", Bind(handleGetSensors, backend));
  router.Handle("/api/clients", Bind(handleGetClients, backend));
  router.Handle("/healthz", Bind(handleHealthz, backend));
  router.Handle("/metrics", Bind(handleMetrics, backend));
  router.Handle("/api/series", Bind(handleGetSeries, backend));
  router.Handle("/api/latest", Bind(handleGetLatest, backend));
  AddAlarmRoutes(router, alarmBackend);
  return router;
}


Result<int64_t> ParseDecimalInt64(std::string_view text) {
  // from_chars takes a "-" but not a "+", and stops quietly at a non-digit.
  std::string_view number = text;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
    if (text.front() == '+') number = digits;
  }
  bool allDigits = !digits.empty();
  for (char c : digits) allDigits = allDigits && IsDigit(c);
  if (!allDigits) return Status::Error("不是十进制整数: " + std::string(text));
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Status::Error("超出64位整数范围: " + std::string(text));
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return Status::Error("不是十进制整数: " + std::string(text));
  }
  return value;
}

Result<DateTime> ParseMinuteDateTime(std::string_view text) {
  std::string_view s = text;
  size_t pos = 0;
  // Reads exactly `width` digits, or 1..width when `atLeastOne`.
  auto number = [&](int width, bool atLeastOne, int& value) {
    int n = 0;
    value = 0;
    while (n < width && pos < s.size() && IsDigit(s[pos])) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    return atLeastOne ? n >= 1 : n == width;
  };
  auto literal = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };

  DateTime t;
  if (!number(4, false, t.year)) return DateError(text, "年份应为四位数字");
  if (!literal('-')) return DateError(text, "年份后应为 \"-\"");
  if (!number(2, false, t.month)) return DateError(text, "月份应为两位数字");
  if (t.month < 1 || t.month > 12) return DateError(text, "月份超出范围 01-12");
  if (!literal('-')) return DateError(text, "月份后应为 \"-\"");
  if (!number(2, false, t.day)) return DateError(text, "日应为两位数字");
  if (!literal('T')) return DateError(text, "日期后应为大写字母 \"T\"");
  if (!number(2, true, t.hour)) return DateError(text, "小时应为一位或两位数字");
  if (t.hour > 23) return DateError(text, "小时超出范围 0-23");
  if (!literal(':')) return DateError(text, "小时后应为 \":\"");
  if (!number(2, false, t.minute)) return DateError(text, "分钟应为两位数字");
  if (t.minute > 59) return DateError(text, "分钟超出范围 00-59");
  if (pos != s.size()) {
    return DateError(text, "分钟后有多余的内容 \"" + std::string(s.substr(pos)) + "\"");
  }
  using namespace std::chrono;
  if (t.day < 1 || !year_month_day(year(t.year), month(t.month), day(t.day)).ok()) {
    return DateError(text, std::string(text.substr(0, 7)) + " 没有第 " + std::to_string(t.day) +
                               " 天");
  }
  return t;
}

