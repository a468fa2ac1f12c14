// The alarm history table alarm_events (each change of a sensor's state, with
// the per-sensor sequence of its webhook deliveries), the lease table that
// lets one instance of several do the alarm work, and the one indexed pass
// over a sensor's stored readings that judges its state at start-up and after
// a settings write. Every function uses the pool `db` and is safe from any
// thread; none keeps state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alarm_eval.h"
#include "status.h"
#include "types.h"

// Writes `e` as a new row with the next sequence number of its sensor and
// returns the stored row (its id, sequence and the times the database gave
// it). The event's time is its reading's timestamp when the row id is known,
// else e.atMs (database clock), else now; `since` likewise. One writer per
// sensor at a time keeps the sequence gap-free.
Result<AlarmEvent> InsertAlarmEvent(const AlarmEvent& e);
// Newest first, at most `limit`, within the inclusive bounds (zero = none).
Result<std::vector<AlarmEvent>> LoadAlarmHistory(int64_t limit, const DateTime& startDate,
                                                 const DateTime& endDate);
Result<std::optional<AlarmEvent>> LoadAlarmEvent(int64_t id);
// The last event of every sensor (its recorded state), by sensor number.
Result<std::vector<AlarmEvent>> LoadLatestAlarmEvents();
// The last event of every sensor whose state is not normal, by sensor number.
Result<std::vector<AlarmEvent>> LoadActiveAlarms();
// Marks an event acknowledged by `by` with `comment`; false when there is no
// such event.
Result<bool> AcknowledgeAlarm(int64_t id, const std::string& by,
                              const std::optional<std::string>& comment);

// Takes or renews the lease `name` for `holder` for `seconds` (database
// clock) when it is free, expired or already held by `holder`; true when
// `holder` holds it afterwards.
Result<bool> HoldLease(const std::string& name, const std::string& holder, int seconds);
// Gives the lease up if `holder` has it.
Status ReleaseLease(const std::string& name, const std::string& holder);

// What a pass over one sensor's stored readings saw.
struct ReadingScan {
  int64_t nowMs = 0;   // the database's clock when the pass began
  int64_t rows = 0;
  int64_t lastMs = 0;  // the newest reading's time; 0 without one
  std::vector<int64_t> newestIDs;  // ids of the newest readings (at most 256), oldest first
};
// Hands every stored reading of `sensorID` in time order (equal times by id)
// to `each`: those from `from` on (when given) and at most `maxDays` back from
// the database's now. One ordered range of the (sensor_id, timestamp) index on
// a pooled connection; rows stream, they are never held whole.
Result<ReadingScan> ScanStoredReadings(int64_t sensorID, const std::optional<DateTime>& from,
                                       int maxDays,
                                       const std::function<void(const AlarmReading&)>& each);

// Every sensor with settings and the time of its newest stored reading (0:
// none), and the database's now, all in milliseconds on the database's clock.
struct NewestReadings {
  int64_t nowMs = 0;
  std::vector<std::pair<int64_t, int64_t>> sensors;  // (sensor_id, newest ms)
};
Result<NewestReadings> LoadNewestReadingTimes();

// The oldest reading of `sensorID` in the inclusive window (zero bounds:
// none), the lowest id among equal times; nullopt when there is none.
Result<std::optional<SensorData>> LoadFirstReading(int64_t sensorID, const DateTime& start,
                                                   const DateTime& end);
