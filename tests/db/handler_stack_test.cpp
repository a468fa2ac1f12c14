// A device handler's thread against the test database, with the loggers on:
// its stack is as large as the device port sets it, and the deepest path a
// chunk takes (logging, parsing, the insert through the real store, the
// answer) stays well inside it. Under AddressSanitizer, whose frames are
// larger, the same path must still fit (measured: about 12 KiB, 22 KiB under
// AddressSanitizer, of 128 KiB).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_registry.h"
#include "ingest.h"
#include "logger.h"
#include "service_control.h"
#include "status_matchers.h"
#include "store_fixture.h"
#include "tcp_server.h"
#include "test_support.h"

namespace {

constexpr unsigned char kPaint = 0xA5;

// Passes readings on to the real ingest from the handler's thread and, each
// time, measures how deep that thread's stack has been used since the last
// reading: the stack below this frame is painted before the reading goes on,
// and the next reading finds the lowest byte that is no longer paint.
class StackProbe final : public ReadingSink {
 public:
  explicit StackProbe(ReadingSink& inner) : inner_(inner) {}

  std::optional<StoredReading> Save(int64_t sensorID, double x, double y, double z) override {
    Measure();
    return inner_.Save(sensorID, x, y, z);
  }

  size_t stackSize() const {
    std::lock_guard lock(mu_);
    return size_;
  }
  size_t deepest() const {
    std::lock_guard lock(mu_);
    return deepest_;
  }
  int measured() const {
    std::lock_guard lock(mu_);
    return measured_;
  }

 private:
  // Plain byte loops, not memset: the painted bytes lie below the stack
  // pointer, where the sanitizer's bookkeeping of returned frames may linger.
  [[gnu::noinline, gnu::no_sanitize_address]] void Measure() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* lowAddress = nullptr;
    size_t size = 0;
    const bool got = pthread_attr_getstack(&attr, &lowAddress, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!got) return;
    // Addresses as integers: the stack's bytes are no object of this code's.
    const uintptr_t low = reinterpret_cast<uintptr_t>(lowAddress);
    volatile unsigned char here = 0;
    // Leave room below this frame for the calls it makes itself.
    const uintptr_t end = reinterpret_cast<uintptr_t>(&here) - 4096;
    const auto at = [](uintptr_t a) { return reinterpret_cast<volatile unsigned char*>(a); };
    std::lock_guard lock(mu_);
    size_ = size;
    if (painted_ == low) {
      uintptr_t a = low;
      while (a < end && *at(a) == kPaint) ++a;
      deepest_ = std::max(deepest_, static_cast<size_t>(low + size - a));
      ++measured_;
    }
    for (uintptr_t a = low; a < end; ++a) *at(a) = kPaint;
    painted_ = low;
  }

  ReadingSink& inner_;
  mutable std::mutex mu_;
  uintptr_t painted_ = 0;
  size_t size_ = 0;
  size_t deepest_ = 0;
  int measured_ = 0;
};

class HandlerStackTest : public StoreFixture {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantrel-handler-stack-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    ASSERT_EQ(0, chdir(tmpl));
    ASSERT_TRUE(InitLogger().ok());
    StoreFixture::SetUpTestSuite();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StoreFixture::SetUp());
    testDb().Truncate();
  }
};

int ConnectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

std::string Exchange(int fd, const std::string& chunk) {
  EXPECT_EQ(send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(chunk.size()));
  char buf[16];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_F(HandlerStackTest, TheDeepestPathOfAChunkRunsWellInsideTheHandlersStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer gives every thread a stack of its own size and keeps its own "
                  "data in it";
#endif
  Ingest ingest(*ProcessStore(), nullptr, {});
  StackProbe probe(ingest);
  Result<Listener> listener = ListenTCP("127.0.0.1:0");
  ASSERT_THAT(listener, IsOk());
  const int port = listener.value().port();
  // Outlives the handler threads, which end on their own after the loop.
  static ClientRegistry& registry = *new ClientRegistry;
  std::thread server([&] { ServeTCP(listener.value(), probe, registry); });

  const int device = ConnectTo(port);
  ASSERT_GE(device, 0);
  // Stored readings, a chunk that does not parse, and two records in one
  // chunk: each reading measures what ran since the one before.
  for (const char* chunk : {"7:1.5,-2.25,0.001\n", "8:0.123,-1.500,2.000\n", "garbage\n",
                            "9:1.0,2.0,3.0\n10:4.0,5.0,6.0\n", "11:-0.001,0.000,3.500\n", "12:0.0,0.0,0.0\n"}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Exchange(device, chunk), "OK\n");
  }
  close(device);
  // Every reading was stored before its answer.
  EXPECT_EQ(testDb().CountRows(), 5);

  (void)service::BeginStop(std::chrono::seconds(5));
  server.join();
  service::ResetStopForTests();

  EXPECT_EQ(probe.stackSize(), kDeviceHandlerStackSize);
  ASSERT_EQ(probe.measured(), 4);
  // A wide margin: a path that needed half the stack would be one deep
  // change away from its guard page.
  EXPECT_LT(probe.deepest(), kDeviceHandlerStackSize / 2);
  std::printf("handler stack: %zu bytes, deepest use %zu bytes\n", probe.stackSize(), probe.deepest());
}

}  // namespace
