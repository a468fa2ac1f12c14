// The memory an answer's body is built in, kept with the connection thread
// that built it: a thread that answers request after request builds each
// body in the same memory, so an answer of the usual size allocates nothing
// and its pages are not handed back to the system and faulted in again every
// time. One buffer per thread, freed when the thread ends; one that grew past
// kMaxKeptAnswerBuffer is not kept. Each thread touches only its own.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kMaxKeptAnswerBuffer = 128 << 10;

// An empty text with the capacity this thread kept (none the first time).
std::string TakeAnswerBuffer();
// Keeps `body`'s memory for this thread's next TakeAnswerBuffer when its
// capacity is at most kMaxKeptAnswerBuffer and larger than what is kept
// now; otherwise `body` is freed.
void KeepAnswerBuffer(std::string body);
// The capacity this thread keeps now.
size_t KeptAnswerCapacity();
