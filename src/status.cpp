#include "status.h"

#include <cstring>

Status Status::FromErrno(std::string_view call, int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Status(std::string(call) + ": " + text);
}
