// The sensor data store: the connection pool `db` and the operations on the
// sensor_data table. InitDB runs once on the main thread before any other
// thread uses the store; afterwards every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "status.h"
#include "types.h"

// nullopt is "no list" (no matching row); a list is never empty.
using SensorDataList = std::optional<std::vector<SensorData>>;
using SensorIDList = std::optional<std::vector<int64_t>>;

// Reads the VANTREL_DB_* settings, opens the pool and checks one connection.
// Returns the client's error text unchanged on failure.
Status InitDB();
// Closes the pool, if open.
void CloseDB();

// Inserts one reading with the values stored as whole thousandths.
Status SaveSensorData(int64_t sensorID, double x, double y, double z);
// Newest readings first, at most `limit`; a zero DateTime is no bound.
Result<SensorDataList> GetSensorData(int64_t sensorID, int64_t limit, const DateTime& startDate,
                                     const DateTime& endDate);
Result<SensorDataList> GetAllSensorData(int64_t limit, const DateTime& startDate,
                                        const DateTime& endDate);
// Distinct sensor numbers, ascending.
Result<SensorIDList> GetAllSensorIDs();
