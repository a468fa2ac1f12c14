// The process's long-lived services in one owner, opened in start-up order:
// the store (its pool), the webhook notifier, the alarm service, the spool (whose replay hands
// every replayed reading to the alarms), the ingest (the device port's sink),
// then the admin tokens are read (alarm_api.h keeps them, for their reload). Open runs once on the
// main thread before any server thread starts and publishes each service for the names its callers
// know (the store functions of db.h, `alarms`, GetSpoolCounters); the ports get theirs from here.
// Destroyed in the reverse order. Any thread may use the services once Open has returned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "status.h"
#include "webhook.h"

class AlarmService;
class Ingest;
class Spool;
class Store;

class Services {
 public:
  // Opens every service in order; the first failure ends it with the error
  // the server's start-up line shows ("初始化数据库失败: ...", "初始化暂存失败:
  // ..."). Settings and alarms without their tables, or a token file that
  // cannot be read, are logged and left out: the server runs on without
  // them. `getenv` looks the store's and the spool's settings up.
  static Result<std::unique_ptr<Services>> Open(
      const std::function<const char*(const char*)>& getenv);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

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

 private:
  Services() = default;

  // In start-up order; each is constant once Open has returned.
  std::unique_ptr<Store> store_;
  WebhookSources webhookSources_;
  std::shared_ptr<WebhookNotifier> webhooks_;  // the alarms' sink holds it too
  std::unique_ptr<AlarmService> alarms_;
  std::unique_ptr<Spool> spool_;
  std::unique_ptr<Ingest> ingest_;
};

// The services Open published; null before, and after they are destroyed.
Services* ProcessServices();
