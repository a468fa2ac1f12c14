// The ingest's insert gate: at most its limit of direct inserts at once; a
// caller beyond it waits its time and then spools, and every waiter leaves
// at once when the database is marked down.
#include "ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(InsertGateTest, LimitWaitAndDown) {
  InsertGate gate(10);
  std::atomic<bool> down{false};
  // Every place taken: the next caller waits, and gives up after its time.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(gate.Enter(1s, down));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.Enter(100ms, down));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);

  // A waiter leaves as soon as the database is marked down.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = gate.Enter(30s, down) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result, -1);
  down = true;
  gate.WakeAll();
  waiter.join();
  EXPECT_EQ(result, 0);
  // Down: nobody enters, even with a place free.
  gate.Leave();
  EXPECT_FALSE(gate.Enter(1s, down));

  down = false;
  EXPECT_TRUE(gate.Enter(1s, down));
  // A place given back lets one waiter in.
  std::thread next([&] { result = gate.Enter(30s, down) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  gate.Leave();
  next.join();
  EXPECT_EQ(result, 1);
  for (int i = 0; i < 10; ++i) gate.Leave();
}

}  // namespace
