// The process's long-lived services in one owner, opened in start-up order:
// the client registry, the store (its pool), the webhook notifier, the
// alarm service, the spool (whose replay hands every replayed reading to the
// alarms), the ingest (the device port's sink), the admin tokens, then the
// HTTP port's backends and router. Open runs once on the main thread before
// any server thread starts and publishes the store for the names its
// callers know (the store functions of db.h; GetSpoolCounters here); the
// ports get what they use from here. Destroyed in the reverse order. Any
// thread may use the services once Open has returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "status.h"
#include "webhook.h"

class AdminTokenFile;
class AlarmBackend;
class AlarmService;
class ApiBackend;
class ClientRegistry;
class Ingest;
class Router;
class Spool;
class Store;

class Services {
 public:
  // Opens every service in order; the first failure ends it with the error
  // the server's start-up line shows ("初始化数据库失败: ...", "初始化暂存失败:
  // ..."). Settings and alarms without their tables, or a token file that
  // cannot be read, are logged and left out: the server runs on without
  // them. `getenv` looks the settings up (the store's, the spool's, the
  // token file's name, which a reload reads again).
  static Result<std::unique_ptr<Services>> Open(
      const std::function<const char*(const char*)>& getenv);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  ClientRegistry& registry() { return *registry_; }
  Store& store() { return *store_; }
  AlarmService* alarms() { return alarms_.get(); }  // null without alarms
  Spool& spool() { return *spool_; }
  bool spoolOpen() const { return spool_ != nullptr; }
  Ingest& ingest() { return *ingest_; }
  // Null without a webhook list (neither VANTREL_ALERT_WEBHOOKS nor its file).
  WebhookNotifier* webhooks() { return webhooks_.get(); }
  // Reads the webhook list file and the secret file again (the reload step
  // of SIGHUP); on failure both stay as they were.
  Status ReloadWebhooks();
  AdminTokenFile& adminTokens() { return *adminTokens_; }
  // The HTTP port's routes, bound to the backends below; its routes are
  // also those the HTTP figures are kept by (metrics.h).
  const Router& router() const { return *router_; }

 private:
  Services() = default;

  // In start-up order; each is constant once Open has returned.
  std::unique_ptr<ClientRegistry> registry_;
  std::unique_ptr<Store> store_;
  WebhookSources webhookSources_;
  std::shared_ptr<WebhookNotifier> webhooks_;  // the alarms' sink holds it too
  std::unique_ptr<AlarmService> alarms_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<Ingest> ingest_;
  std::unique_ptr<AdminTokenFile> adminTokens_;
  std::unique_ptr<ApiBackend> api_;
  std::unique_ptr<AlarmBackend> alarmApi_;
  std::unique_ptr<Router> router_;
};

// The services Open published; null before, and after they are destroyed.
Services* ProcessServices();
