/*
 * Packs a reading into a fixed 64-byte record and unpacks it again, moving each number by shifts
 * so that the layout does not depend on the host's byte order. Encode fills the payload first and
 * checksums it last; Decode checks the magic and the checksum before it touches its output. The
 * one shared state is the CRC table, built on first use.
 */
#include "spool_record.h"

#include <algorithm>
#include <array>

namespace spool_format {

namespace {

constexpr uint32_t kMagic = 0x31505356;  // "VSP1" in the file's byte order

void PutLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
  // A function-local static is initialised once even when several threads arrive together, and is
  // only read afterwards.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starting from all ones makes leading zero bytes count; with length 0 the two inversions cancel
  // and the result is 0.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void Encode(const KeyedReading& r, uint8_t out[kRecordSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kMagic >> (8 * i));
  std::copy(r.key.begin(), r.key.end(), out + 8);
  PutLE(out + 24, static_cast<uint64_t>(r.sensorID));
  PutLE(out + 32, static_cast<uint64_t>(r.x));
  PutLE(out + 40, static_cast<uint64_t>(r.y));
  PutLE(out + 48, static_cast<uint64_t>(r.z));
  PutLE(out + 56, static_cast<uint64_t>(r.stampMicros));
  // Must follow the field writes above: it covers bytes 8 to 63.
  const uint32_t crc = Crc32(out + 8, kRecordSize - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool Decode(const uint8_t in[kRecordSize], KeyedReading& r) {
  uint32_t magic = 0, crc = 0;
  for (int i = 3; i >= 0; --i) {
    magic = magic << 8 | in[i];
    crc = crc << 8 | in[4 + i];
  }
  // On false, r keeps its old contents.
  if (magic != kMagic || crc != Crc32(in + 8, kRecordSize - 8)) return false;
  std::copy(in + 8, in + 24, r.key.begin());
  r.sensorID = static_cast<int64_t>(GetLE(in + 24));
  r.x = static_cast<int64_t>(GetLE(in + 32));
  r.y = static_cast<int64_t>(GetLE(in + 40));
  r.z = static_cast<int64_t>(GetLE(in + 48));
  r.stampMicros = static_cast<int64_t>(GetLE(in + 56));
  return true;
}

}  // namespace spool_format
