#include "services.h"

#include "alarm_api.h"
#include "alarms.h"
#include "api.h"
#include "client_registry.h"
#include "db.h"
#include "ingest.h"
#include "logger.h"
#include "metrics.h"
#include "router.h"
#include "spool.h"
#include "webhook.h"

namespace {

Services* published = nullptr;

}  // namespace

Result<std::unique_ptr<Services>> Services::Open(
    const std::function<const char*(const char*)>& getenv) {
  std::unique_ptr<Services> s(new Services);
  published = s.get();

  s->registry_ = std::make_unique<ClientRegistry>();

  Result<std::unique_ptr<Store>> store = Store::Create(getenv);
  if (!store.ok()) return store.status().Wrap("初始化数据库失败: ");
  s->store_ = std::move(store.value());
  SetProcessStore(s->store_.get());
  if (Status err = s->store_->Check(); !err.ok()) return err.Wrap("初始化数据库失败: ");

  // Webhooks: a list set both ways ends start-up; a file that cannot be read
  // is logged and the server runs on (a reload reads it again).
  Result<WebhookSources> webhooks = WebhookSourcesFrom(getenv);
  if (!webhooks.ok()) return webhooks.status().Wrap("初始化报警通知失败: ");
  s->webhookSources_ = std::move(webhooks.value());
  if (!s->webhookSources_.empty()) {
    Result<std::vector<WebhookTarget>> targets = ReadWebhookTargets(s->webhookSources_);
    if (!targets.ok()) Logger.Printf("%v，暂不发送报警通知", targets.status());
    Result<std::optional<std::string>> secret = ReadWebhookSecret(s->webhookSources_);
    if (!secret.ok()) Logger.Printf("读取报警通知签名密钥失败，通知将不签名: %v", secret.status());
    // With the variable alone and no URL in it nothing can ever be sent.
    if (!s->webhookSources_.listFile.empty() || (targets.ok() && !targets->empty())) {
      WebhookOptions options;
      if (secret.ok()) options.secret = std::move(secret.value());
      s->webhooks_ = std::make_shared<WebhookNotifier>(
          targets.ok() ? std::move(targets.value()) : std::vector<WebhookTarget>(),
          std::move(options));
    }
  }

  // Settings and alarms need their tables; without them the server runs on
  // without alarms (logged once). They start before the spool, whose replay
  // thread hands every replayed reading to them.
  s->alarms_ = StartAlarms(s->webhooks_);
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

  s->adminTokens_ = std::make_unique<AdminTokenFile>(getenv);
  s->adminTokens_->Load();

  s->api_ = NewServicesBackend(*s);
  s->alarmApi_ = NewServicesAlarmBackend(s->alarms_.get(), *s->adminTokens_);
  s->router_ = std::make_unique<Router>(MakeRouter(*s->api_, *s->alarmApi_));
  metrics::Server().http.SetRoutes(s->router_->Patterns());
  return s;
}

Services::~Services() {
  // Reverse order: the HTTP port's backends, then the ingest and the
  // spool's replay, which use the alarms and the store.
  router_.reset();
  alarmApi_.reset();
  api_.reset();
  adminTokens_.reset();
  ingest_.reset();
  spool_.reset();
  alarms_.reset();
  if (ProcessStore() == store_.get()) SetProcessStore(nullptr);
  store_.reset();
  registry_.reset();
  if (published == this) published = nullptr;
}

Status Services::ReloadWebhooks() {
  return webhooks_ ? webhooks_->Reload(webhookSources_) : Status::Ok();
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
