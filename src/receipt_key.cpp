/*
 * Builds each key from an 8-byte prefix, drawn once on the first call and shared by all threads,
 * followed by a per-process counter.
 */
#include "receipt_key.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "clock.h"

ReceiptKey NewReceiptKey() {
  static const std::array<uint8_t, 8> instance = [] {
    std::array<uint8_t, 8> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      // A signal may interrupt the call before any byte arrives, so it is retried; a short read
      // just loops for the rest.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < bytes.size()) {
      // No random source: the start time and the process id still differ
      // between starts.
      const uint64_t micros = static_cast<uint64_t>(SystemMicros());
      const uint64_t v = micros ^ (static_cast<uint64_t>(::getpid()) << 48);
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return bytes;
  }();
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough: the atomic add alone gives concurrent callers different numbers.
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  ReceiptKey key{};
  std::copy(instance.begin(), instance.end(), key.begin());
  // Highest byte first, so byte-wise order follows the counter: n = 258 ends in 1, 2.
  for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return key;
}
