// The heavy-read gate: how many run, how long the others wait, in what
// order they get in, and the settings that size it.
#include "read_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "status_matchers.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Both places stay taken by a and b, so the third Enter cannot be served and has to sit out its
// full 200 ms before it comes back with a null ticket.
TEST(HeavyReadGate, AtMostTheLimitRunAndALateOneIsRefusedAfterItsWait) {
  HeavyReadGate gate(HeavyReadSettings{2, milliseconds(200)});
  HeavyReadGate::Ticket a = gate.Enter(), b = gate.Enter();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const Clock::time_point started = Clock::now();
  HeavyReadGate::Ticket c = gate.Enter();
  const auto waited = Clock::now() - started;
  EXPECT_EQ(c, nullptr);
  // The lower bound is the configured wait itself. The upper bound is ten times that, so a slow
  // machine does not fail the test but an Enter that hangs on does.
  EXPECT_GE(waited, milliseconds(200));
  EXPECT_LT(waited, milliseconds(2000));
  // The refused caller shows up in refused alone. It has left the queue, so waiting is back at 0,
  // and the two held tickets are all that counts as running.
  HeavyReadGate::Figures f = gate.GetFigures();
  EXPECT_EQ(f.admitted, 2u);
  EXPECT_EQ(f.refused, 1u);
  EXPECT_EQ(f.running, 2);
  EXPECT_EQ(f.waiting, 0);

  // A copy of a ticket is the same place; the last one gives it back.
  HeavyReadGate::Ticket copy = a;
  // b is held throughout. Dropping a leaves copy and b, so 2 still run; dropping copy as well
  // leaves b alone, so 1 runs and a place is free.
  a.reset();
  EXPECT_EQ(gate.GetFigures().running, 2);
  copy.reset();
  EXPECT_EQ(gate.GetFigures().running, 1);
  // The ticket is a temporary that ends with this statement, so the place it took is given back
  // straight away.
  EXPECT_NE(gate.Enter(), nullptr);
}

// A single place makes admission strictly one after another. The 20 s wait is far longer than the
// test needs, so no waiter is refused while it stands in the queue.
TEST(HeavyReadGate, AWaiterGetsTheFreedPlaceAndWaitersGoInOrderOfArrival) {
  HeavyReadGate gate(HeavyReadSettings{1, milliseconds(20000)});
  HeavyReadGate::Ticket first = gate.Enter();
  std::vector<int> order;
  std::mutex orderMu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each waiter queues before the next starts.
    waiters.emplace_back([&, i] {
      HeavyReadGate::Ticket t = gate.Enter();
      ASSERT_NE(t, nullptr);
      // The index is recorded while t still holds the only place, so the next waiter cannot record
      // before this one. The lock is declared after t and is therefore released before the place
      // is.
      std::lock_guard<std::mutex> lock(orderMu);
      order.push_back(i);
    });
    // A started thread has not necessarily reached Enter. Waiting for the count to reach 1, then
    // 2, then 3 fixes the order of arrival that the test later compares with.
    ASSERT_TRUE(WaitUntil([&] { return gate.GetFigures().waiting == i + 1; }));
  }
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  const HeavyReadGate::Figures f = gate.GetFigures();
  // Four admissions are the first ticket plus the three waiters.
  EXPECT_EQ(f.admitted, 4u);
  EXPECT_EQ(f.refused, 0u);
  EXPECT_EQ(f.running, 0);
}

// With a wait of zero a full gate must answer without queueing. The 500 ms bound is only slack for
// scheduling.
TEST(HeavyReadGate, AZeroWaitRefusesAtOnceWhenFull) {
  HeavyReadGate gate(HeavyReadSettings{1, milliseconds(0)});
  HeavyReadGate::Ticket t = gate.Enter();
  ASSERT_NE(t, nullptr);
  const Clock::time_point started = Clock::now();
  EXPECT_EQ(gate.Enter(), nullptr);
  EXPECT_LT(Clock::now() - started, milliseconds(500));
}

// Many threads at once: never more than the limit inside, each either in or
// refused, and every place given back.
TEST(HeavyReadGate, UnderContentionTheLimitHolds) {
  // Sixteen threads compete for three places with a short wait, so how many are refused varies
  // from run to run. The test therefore checks the peak and the sums, not a fixed number of
  // refusals.
  HeavyReadGate gate(HeavyReadSettings{3, milliseconds(5)});
  std::atomic<int> inside{0}, peak{0}, in{0}, out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        HeavyReadGate::Ticket ticket = gate.Enter();
        if (!ticket) {
          ++out;
          continue;
        }
        ++in;
        // Each thread uses the value its own increment produced. Reading inside again later could
        // miss the moment when the count was highest.
        const int now = ++inside;
        // Raises peak to now without a lock. A failed exchange reloads p, and the loop ends once
        // peak is at least now: with now 2 and p 1, if another thread stores 3 first, p becomes 3
        // and nothing is written.
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // inside goes down before the ticket is destroyed at the end of the iteration. The other
        // way round, the next thread could enter and count itself first, and peak could read 4
        // though the limit held.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak, 3);
  const HeavyReadGate::Figures f = gate.GetFigures();
  // With all threads joined the figures no longer move. The gate's own counts must match what the
  // callers saw, and together they make 16 * 50 = 800 calls.
  EXPECT_EQ(f.admitted, static_cast<uint64_t>(in.load()));
  EXPECT_EQ(f.refused, static_cast<uint64_t>(out.load()));
  EXPECT_EQ(in + out, 16 * 50);
  EXPECT_EQ(f.running, 0);
  EXPECT_EQ(f.waiting, 0);
}

// Without a setting the expected limit is half the read connections, rounded down but at least 1:
// 5 gives 2, 10 gives 5, 1 gives 1. The wait is written in seconds and kept in milliseconds, so
// "1.25" becomes 1250.
TEST(LoadHeavyReadSettings, DefaultsFromTheReadConnectionsAndAcceptedTexts) {
  struct Case {
    int readConnections;
    // A variable missing from the map is looked up as a null pointer, one mapped to "" as an empty
    // text. Both must lead to the default.
    std::map<std::string, std::string> env;
    int limit;
    int64_t waitMs;
  } cases[] = {
      {5, {}, 2, 2000},
      {10, {}, 5, 2000},
      {1, {}, 1, 2000},  // never none
      {5, {{"VANTREL_HEAVY_READS", ""}, {"VANTREL_HEAVY_READ_WAIT", ""}}, 2, 2000},
      {5, {{"VANTREL_HEAVY_READS", "7"}}, 7, 2000},
      {5, {{"VANTREL_HEAVY_READ_WAIT", "0"}}, 2, 0},
      {5, {{"VANTREL_HEAVY_READ_WAIT", "0.5"}}, 2, 500},
      {5, {{"VANTREL_HEAVY_READ_WAIT", "1.25"}}, 2, 1250},
      {5, {{"VANTREL_HEAVY_READ_WAIT", "3600"}}, 2, 3600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    Result<HeavyReadSettings> s = LoadHeavyReadSettings(
        [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          // The returned pointer refers to the text inside the case's map, which outlives the
          // call.
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        c.readConnections);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(s->limit, c.limit);
    EXPECT_EQ(s->wait.count(), c.waitMs);
  }
}

// Several texts sit just past an accepted one: 3600 seconds is the longest wait seen to pass and
// 3600.001 fails, three decimals are enough and 1.2345 has four. Zero is refused for the number of
// reads, although it is a valid wait.
TEST(LoadHeavyReadSettings, RefusedTextsNameTheVariableAndTheText) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"VANTREL_HEAVY_READS", "0"},     {"VANTREL_HEAVY_READS", "-1"},
      {"VANTREL_HEAVY_READS", "+2"},    {"VANTREL_HEAVY_READS", "2x"},
      {"VANTREL_HEAVY_READS", " 2"},    {"VANTREL_HEAVY_READS", "99999999999"},
      {"VANTREL_HEAVY_READ_WAIT", "-1"}, {"VANTREL_HEAVY_READ_WAIT", "1.2345"},
      {"VANTREL_HEAVY_READ_WAIT", "3600.001"}, {"VANTREL_HEAVY_READ_WAIT", "2s"},
      {"VANTREL_HEAVY_READ_WAIT", "."}, {"VANTREL_HEAVY_READ_WAIT", "1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    Result<HeavyReadSettings> s = LoadHeavyReadSettings(
        [&](const char* name) -> const char* {
          // Just the variable under test is set, so the refusal can have no other cause.
          return std::string(name) == c.name ? c.value : nullptr;
        },
        5);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.status().message().find(c.name), std::string::npos);
    // The value is searched for with its quotes. This shows that " 2" is reported with its leading
    // space, and that a "0" elsewhere in the message does not count as a match.
    EXPECT_NE(s.status().message().find(std::string("\"") + c.value + "\""), std::string::npos);
  }
}

}  // namespace
