// The spool file's record: 64 bytes per reading, little-endian, with a magic
// number and a CRC-32 over the rest, so that a torn or damaged record is
// told from an intact one. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readings.h"

namespace spool_format {

constexpr size_t kRecordSize = 64;
// magic(4) crc32(4) key(16) sensor(8) x(8) y(8) z(8) stamp(8); the checksum
// covers everything after itself.
void Encode(const KeyedReading& reading, uint8_t out[kRecordSize]);
// False when the record is not intact (magic or checksum).
bool Decode(const uint8_t in[kRecordSize], KeyedReading& reading);
uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace spool_format
