#include "answer_buffer.h"

#include <utility>

namespace {

thread_local std::string tKept;

}  // namespace

std::string TakeAnswerBuffer() {
  std::string buffer;
  buffer.swap(tKept);
  buffer.clear();
  return buffer;
}

void KeepAnswerBuffer(std::string body) {
  if (body.capacity() > kMaxKeptAnswerBuffer || body.capacity() <= tKept.capacity()) return;
  body.clear();
  tKept.swap(body);
  // `body` now holds the smaller buffer kept before, freed here.
}

size_t KeptAnswerCapacity() { return tKept.capacity(); }
