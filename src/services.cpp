#include "services.h"

#include "alarm_api.h"
#include "alarms.h"
#include "db.h"
#include "ingest.h"
#include "logger.h"
#include "spool.h"

namespace {

Services* published = nullptr;

}  // namespace

Result<std::unique_ptr<Services>> Services::Open(
    const std::function<const char*(const char*)>& getenv) {
  std::unique_ptr<Services> s(new Services);
  published = s.get();

  Result<std::unique_ptr<Store>> store = Store::Create(getenv);
  if (!store.ok()) return store.status().Wrap("初始化数据库失败: ");
  s->store_ = std::move(store.value());
  SetProcessStore(s->store_.get());
  if (Status err = s->store_->Check(); !err.ok()) return err.Wrap("初始化数据库失败: ");

  // Settings and alarms need their tables; without them the server runs on
  // without alarms (logged once). They start before the spool, whose replay
  // thread hands every replayed reading to them.
  s->alarms_ = StartAlarms();
  ::alarms = s->alarms_.get();
  StoredHook toAlarms;
  if (AlarmService* a = s->alarms_.get()) {
    toAlarms = [a](const StoredReading& r, int64_t receivedAtMs, int64_t dbStampMicros) {
      a->OnReadingStored(r, receivedAtMs, dbStampMicros);
    };
  }

  Store& st = *s->store_;
  SpoolOptions base;
  base.insertBatch = [&st](const std::vector<KeyedReading>& batch) {
    return st.InsertSpooledReadings(batch);
  };
  base.probe = [&st] { return st.Ping(); };
  base.onReplayed = ReplayedHook(st, toAlarms);
  Result<SpoolOptions> spoolOptions = SpoolOptionsFromEnvironment(getenv, std::move(base));
  if (!spoolOptions.ok()) return spoolOptions.status().Wrap("初始化暂存失败: ");
  Result<std::unique_ptr<Spool>> spool = Spool::Open(std::move(spoolOptions.value()));
  if (!spool.ok()) return spool.status().Wrap("初始化暂存失败: ");
  s->spool_ = std::move(spool.value());

  s->ingest_ = std::make_unique<Ingest>(st, s->spool_.get(), std::move(toAlarms));

  InitAdminToken();
  return s;
}

Services::~Services() {
  // Reverse order: the ingest and the spool's replay, which use the alarms
  // and the store, go first.
  ingest_.reset();
  spool_.reset();
  ::alarms = nullptr;
  alarms_.reset();
  if (ProcessStore() == store_.get()) SetProcessStore(nullptr);
  store_.reset();
  if (published == this) published = nullptr;
}

Services* ProcessServices() { return published; }

// ---- The names callers know ----

void StopSpoolReplay() {
  if (Services* s = ProcessServices(); s && s->spoolOpen()) s->spool().StopReplay();
}

std::optional<SpoolCounters> GetSpoolCounters() {
  Services* s = ProcessServices();
  if (!s || !s->spoolOpen()) return std::nullopt;
  return s->spool().Counters();
}
