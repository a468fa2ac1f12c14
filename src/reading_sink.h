// ReadingSink: where the device port hands each parsed reading. The port
// knows only this interface; the ingest (ingest.h) is the process's sink.
// Called from every connection thread at once.
#pragma once

#include <cstdint>
#include <optional>

#include "readings.h"

class ReadingSink {
 public:
  virtual ~ReadingSink() = default;
  // The store step of one parsed reading, with its own log lines: returns
  // once the reading is stored (or durable elsewhere, or known to be lost);
  // the stored row when it was stored at once. The device is answered
  // either way.
  virtual std::optional<StoredReading> Save(int64_t sensorID, double x, double y, double z) = 0;
};
