// Every failure of the store names the database server it talked to, from
// the inserts of the devices and the spool to the API's reads and the
// statements of the other tables. The store points at a loopback port where
// nothing listens.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db.h"

namespace {

TEST(StoreErrorsTest, EveryFailureNamesTheServer) {
  const std::map<std::string, std::string> env = {
      {"VANTREL_DB_HOST", "127.0.0.1"},
      {"VANTREL_DB_PORT", "1"},
      {"VANTREL_DB_PASSWORD", "unused"},
  };
  Result<std::unique_ptr<Store>> opened = Store::Create([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Store& s = *opened.value();
  const std::string server = "数据库服务器 127.0.0.1:1";

  KeyedReading r;
  r.sensorID = 1;
  const struct {
    const char* what;
    Status status;
  } cases[] = {
      {"Check", s.Check()},
      {"SaveSensorData", s.SaveSensorData(1, 1.0, 2.0, 3.0, nullptr)},
      {"InsertReading", s.InsertReading(r, nullptr, nullptr, nullptr, std::nullopt, nullptr)},
      {"InsertSpooledReadings", s.InsertSpooledReadings({r}).status()},
      {"GetSensorData", s.GetSensorData(1, 10, DateTime{}, DateTime{}).status()},
      {"GetAllSensorData", s.GetAllSensorData(10, DateTime{}, DateTime{}).status()},
      {"GetReadingsAtBefore", s.GetReadingsAtBefore(1, DateTime{2024, 1, 1}, 100, 10).status()},
      {"GetAllSensorIDs", s.GetAllSensorIDs().status()},
      {"GetSensorDataByID", s.GetSensorDataByID(1).status()},
      {"GetLatestSensorData", s.GetLatestSensorData().status()},
      {"GetSensorSeries", s.GetSensorSeries(1, 10, DateTime{}, DateTime{}).status()},
      {"RunStatement", s.RunStatement("SELECT 1", {}).status()},
      {"CheckSensorTable", s.CheckSensorTable()},
      {"Ping", s.Ping()},
      {"CheckHealth", s.CheckHealth(std::chrono::seconds(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_NE(c.status.message().find(server), std::string::npos) << c.status.message();
  }
}

}  // namespace
