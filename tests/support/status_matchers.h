// A gMock matcher for the error values: EXPECT_THAT(s, IsOk()) on a Status
// or a Result<T>. A failure shows the error's message. Header only.
#pragma once

#include <gmock/gmock.h>

#include <ostream>

#include "status.h"

// How gtest shows an error value in a failed check.
inline void PrintTo(const Status& s, std::ostream* os) {
  if (s.ok())
    *os << "OK";
  else
    *os << "error \"" << s.message() << "\"";
}
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (r.ok())
    *os << "a value";
  else
    PrintTo(r.status(), os);
}

namespace status_matchers_internal {
inline const Status& StatusOf(const Status& s) { return s; }
template <typename T>
const Status& StatusOf(const Result<T>& r) {
  return r.status();
}
}  // namespace status_matchers_internal

MATCHER(IsOk, negation ? "is an error" : "is OK") {
  return status_matchers_internal::StatusOf(arg).ok();
}
