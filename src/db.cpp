#include "db.h"

// Placeholder: the store is not built yet.
Status InitDB() { return Status::Error("store not built"); }
void CloseDB() {}
Status SaveSensorData(int64_t, double, double, double) { return Status::Error("store not built"); }
Result<SensorDataList> GetSensorData(int64_t, int64_t, const DateTime&, const DateTime&) {
  return Status::Error("store not built");
}
Result<SensorDataList> GetAllSensorData(int64_t, const DateTime&, const DateTime&) {
  return Status::Error("store not built");
}
Result<SensorIDList> GetAllSensorIDs() { return Status::Error("store not built"); }
