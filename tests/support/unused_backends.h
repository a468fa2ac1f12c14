// Backends for tests whose handlers or routes must not reach a store: every
// read of NoStoreBackend fails with "no store in this test", and
// NoAlarmsBackend is a server without the settings tables (every settings and
// alarm route answers 503). Both keep nothing; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "alarm_api.h"
#include "api.h"
#include "status.h"

// The overrides leave their parameters unnamed because no answer depends on them. Those that
// return a Result convert the Status from NoStore() into their own Result type, so one helper
// serves the different list types. An override that returned an empty list as a success would look
// like a store without data, not like a missing one.
class NoStoreBackend final : public ApiBackend {
 public:
  Result<SensorDataList> Readings(std::optional<int64_t>, int64_t, const DateTime&,
                                  const DateTime&) override {
    return NoStore();
  }
  Result<SensorIDList> SensorIDs() override { return NoStore(); }
  std::vector<ClientSnapshotEntry> Clients() override { return {}; }
  // Health is a plain struct and not a Result, so the failure travels in its store field; the
  // other fields keep their defaults.
  Health CheckHealth() override {
    Health h;
    h.store = NoStore();
    return h;
  }
  std::string MetricsPage() override { return ""; }
  Result<SeriesBucketList> Series(int64_t, int64_t, const DateTime&, const DateTime&) override {
    return NoStore();
  }
  Result<SensorDataList> Latest() override { return NoStore(); }

 private:
  static Status NoStore() { return Status::Error("no store in this test"); }
};

class NoAlarmsBackend final : public AlarmBackend {
 public:
  bool Available() override { return false; }
  // Hands out a new default-made object, not a null pointer, so a caller can dereference the
  // result although Available() is false.
  std::shared_ptr<const AdminTokens> Tokens() override {
    return std::make_shared<const AdminTokens>();
  }
  Result<std::vector<SensorSettings>> AllSettings() override { return NoTables(); }
  Result<std::optional<SensorSettings>> Settings(int64_t) override { return NoTables(); }
  Status SaveSettings(const SensorSettings&, const std::optional<SensorSettings>&,
                      const std::string&) override {
    return NoTables();
  }
  Result<bool> DeleteSettings(int64_t, const std::string&) override { return NoTables(); }
  Result<std::vector<SettingsChange>> SettingsHistory(int64_t, int64_t) override {
    return NoTables();
  }
  Result<std::optional<SensorData>> FirstReading(int64_t, const DateTime&,
                                                 const DateTime&) override {
    return NoTables();
  }
  Result<std::optional<SensorData>> Reading(int64_t) override { return NoTables(); }
  Result<std::vector<AlarmEvent>> History(int64_t, const DateTime&, const DateTime&) override {
    return NoTables();
  }
  Result<std::vector<AlarmEvent>> Active() override { return NoTables(); }
  // A plain vector has no room for an error, so this reports no states instead of failing.
  std::vector<SensorState> States() override { return {}; }
  Result<std::optional<AlarmEvent>> Acknowledge(int64_t, const std::string&,
                                                const std::optional<std::string>&) override {
    return NoTables();
  }

 private:
  // SaveSettings passes this Status on as it is and the Result methods convert it, so both paths
  // carry the same message.
  static Status NoTables() { return Status::Error("no settings tables in this test"); }
};
