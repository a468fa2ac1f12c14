// The reading record parser: finds "<sensor>:<x>,<y>,<z>" in a chunk a device
// sent and converts its numbers. A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "status.h"

struct ParsedReading {
  int64_t sensorID = 0;
  double x = 0, y = 0, z = 0;
  Status err;  // empty on success; on failure the numbers are all 0
};
// Finds the first reading record anywhere in `data` (any bytes, NULs included)
// and converts it. Fails with "数据格式不正确: <data>" when there is none, or
// with "解析传感器ID失败: ..." / "解析X值失败: ..." (Y, Z) when a number is out
// of range. Values too small for a double read as zero (or a subnormal).
ParsedReading parseData(std::string_view data);
