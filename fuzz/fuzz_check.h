// Checks for the fuzz targets. A failed check prints what went wrong and
// aborts: libFuzzer reports it like a crash and saves the input as the
// reproducer. Replaying a reproducer by hand shows the message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

[[noreturn]] inline void FuzzFail(const char* condition, const char* file, int line,
                                  const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

#define FUZZ_CHECK(condition, detail)                                  \
  do {                                                                 \
    if (!(condition)) FuzzFail(#condition, __FILE__, __LINE__, detail); \
  } while (0)

// `s` with every byte outside printable ASCII written as \xHH, for messages.
inline std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
