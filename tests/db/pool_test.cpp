// The connection pool's limits and lifetime against the test database. The
// pool's clock is moved by hand, so no test waits for a lifetime to pass.
#include "pool.h"

#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "db.h"
#include "status_matchers.h"
#include "test_support.h"

namespace {

using std::chrono::seconds;

// A steady clock that tests can move forward.
std::atomic<int64_t> clockOffsetSeconds{0};
class TestClock final : public ClockSource {
 public:
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now() + seconds(clockOffsetSeconds.load());
  }
} testClock;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clockOffsetSeconds = 0;
    Result<PoolOptions> o = store::LoadSettings(std::getenv);
    ASSERT_THAT(o, IsOk());
    options_ = o.value();
    options_.clock = &testClock;
    options_.sweepInterval = std::chrono::milliseconds(20);
    ASSERT_TRUE(testDb_.connected());
  }
  static void Advance(seconds s) { clockOffsetSeconds += s.count(); }

  // Server-side connections of the store's user, the checking one excluded.
  int64_t ServerConnections() {
    auto rows = testDb_.Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
        "WHERE USER = SUBSTRING_INDEX(CURRENT_USER(), '@', 1) "
        "AND ID <> CONNECTION_ID()");
    return rows.empty() || !rows[0][0] ? -1 : std::stoll(*rows[0][0]);
  }
  // The pool closes connections with a message to the server, which drops
  // them from its list a moment later.
  bool ServerConnectionsBecome(int64_t n) {
    return WaitUntil([&] { return ServerConnections() == n; }, seconds(5));
  }

  PoolOptions options_;
  TestDb testDb_;
};

TEST_F(PoolTest, EleventhCallerWaitsForAFreeConnection) {
  ConnectionPool pool(options_);
  std::vector<ConnectionLease> leases;
  for (int i = 0; i < 10; ++i) {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_THAT(l, IsOk());
    leases.push_back(std::move(l.value()));
  }
  EXPECT_EQ(pool.GetStats().open, 10);
  EXPECT_TRUE(ServerConnectionsBecome(10));

  std::atomic<bool> served{false};
  auto eleventh = std::async(std::launch::async, [&] {
    Result<ConnectionLease> l = pool.Acquire();
    served = true;
    return l.ok() ? l->ServerThreadID() : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 1; }));
  // Still waiting a while later, with no eleventh connection opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(served);
  EXPECT_EQ(pool.GetStats().open, 10);
  EXPECT_EQ(ServerConnections(), 10);

  const uint64_t freed = leases.back().ServerThreadID();
  leases.pop_back();
  ASSERT_EQ(eleventh.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(eleventh.get(), freed);  // the waiter got the connection given back
  EXPECT_EQ(pool.GetStats().opened, 10);
}

// A connection given back while callers wait goes to a waiter, not to the
// idle list: giving back all ten with five waiting keeps ten open (five in the
// waiters' hands, five idle) and closes none.
TEST_F(PoolTest, GivenBackConnectionsGoToWaitersBeforeTheIdleLimit) {
  ConnectionPool pool(options_);
  std::vector<ConnectionLease> leases;
  for (int i = 0; i < 10; ++i) {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_THAT(l, IsOk());
    leases.push_back(std::move(l.value()));
  }
  std::promise<void> finish;
  std::shared_future<void> finished = finish.get_future().share();
  std::atomic<int> served{0};
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      Result<ConnectionLease> l = pool.Acquire();
      ++served;
      finished.wait();
      return l.ok();
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 5; }));
  leases.clear();
  ASSERT_TRUE(WaitUntil([&] { return served == 5; }));
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.open, 10);
  EXPECT_EQ(s.idle, 5);
  EXPECT_EQ(s.opened, 10);
  finish.set_value();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST_F(PoolTest, ManyCallersNeverOpenMoreThanTen) {
  ConnectionPool pool(options_);
  std::atomic<int> inUse{0}, peak{0}, peakOpen{0}, failures{0};
  auto raise = [](std::atomic<int>& peak, int now) {
    for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Result<ConnectionLease> l = pool.Acquire();
        if (!l.ok()) {
          ++failures;
          continue;
        }
        raise(peak, ++inUse);
        raise(peakOpen, pool.GetStats().open);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        --inUse;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peak, 10);
  EXPECT_LE(peakOpen, 10);
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.open, 5);
  EXPECT_EQ(s.idle, 5);
  EXPECT_TRUE(ServerConnectionsBecome(5));
}

// With the only connection busy, a second statement waits. The connection
// given back goes straight to the waiting caller, whose statement runs on its
// own thread; a statement that throws drops its connection, and one whose
// connection was dead is tried again on a new one.
class PoolWaitTest : public PoolTest {
 protected:
  using Second = std::function<Status(MYSQL*, ConnectionPool::Failure&, int call)>;
  struct Outcome {
    Status status;
    bool threw = false;
    int calls = 0;
    bool ranOnOwnThread = false;
    bool ranOnFreedConnection = false;  // its first call
    int openAfter = -1;
  };

  // Runs `second` while a first statement holds the only connection.
  Outcome RunBehindABusyConnection(const Second& second) {
    options_.maxOpen = 1;
    ConnectionPool pool(options_);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<uint64_t> firstConnection{0};
    auto first = std::async(std::launch::async, [&] {
      return pool.Run([&](MYSQL* m, ConnectionPool::Failure&) {
        firstConnection = mysql_thread_id(m);
        released.wait();
        return mysql_ping(m) == 0 ? Status::Ok() : Status::Error(mysql_error(m));
      });
    });
    EXPECT_TRUE(WaitUntil([&] { return firstConnection != 0; }));
    Outcome out;
    std::atomic<uint64_t> secondConnection{0};
    auto waiting = std::async(std::launch::async, [&] {
      const std::thread::id self = std::this_thread::get_id();
      try {
        out.status = pool.Run([&](MYSQL* m, ConnectionPool::Failure& f) {
          if (++out.calls == 1) {
            secondConnection = mysql_thread_id(m);
            out.ranOnOwnThread = std::this_thread::get_id() == self;
          }
          return second(m, f, out.calls);
        });
      } catch (const std::runtime_error&) {
        out.threw = true;
      }
    });
    EXPECT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 1; }));
    release.set_value();
    Status firstStatus = first.get();
    waiting.get();
    EXPECT_THAT(firstStatus, IsOk());
    out.ranOnFreedConnection = secondConnection.load() == firstConnection.load();
    out.openAfter = pool.GetStats().open;
    return out;
  }
};

TEST_F(PoolWaitTest, TheWaitingStatementRunsOnItsOwnThreadOnTheFreedConnection) {
  Outcome out = RunBehindABusyConnection([](MYSQL* m, ConnectionPool::Failure&, int) {
    if (mysql_query(m, "DO 1") != 0) return Status::Error(mysql_error(m));
    return Status::Error("the second statement's own result");
  });
  EXPECT_TRUE(out.ranOnOwnThread);
  EXPECT_TRUE(out.ranOnFreedConnection);
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status.message(), "the second statement's own result");
  EXPECT_EQ(out.openAfter, 1);  // kept: the connection itself is sound
}

TEST_F(PoolWaitTest, AStatementThatThrowsReachesItsCallerAndTheConnectionIsDropped) {
  Outcome out = RunBehindABusyConnection([](MYSQL*, ConnectionPool::Failure&, int) -> Status {
    throw std::runtime_error("thrown by the second statement");
  });
  EXPECT_TRUE(out.ranOnOwnThread);
  EXPECT_TRUE(out.threw);
  EXPECT_EQ(out.openAfter, 0);
}

TEST_F(PoolWaitTest, AnUnsentFailureIsTriedAgainOnANewConnection) {
  Outcome out = RunBehindABusyConnection([](MYSQL*, ConnectionPool::Failure& f, int call) {
    if (call > 1) return Status::Ok();
    f.code = CR_SERVER_GONE_ERROR;
    f.unsent = true;
    return Status::Error("gone");
  });
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.calls, 2);
  EXPECT_EQ(out.openAfter, 1);  // the "dead" one closed, a new one kept
}

TEST_F(PoolTest, AtMostFiveIdleAreKept) {
  ConnectionPool pool(options_);
  {
    std::vector<ConnectionLease> leases;
    for (int i = 0; i < 8; ++i) {
      Result<ConnectionLease> l = pool.Acquire();
      ASSERT_TRUE(l.ok());
      leases.push_back(std::move(l.value()));
    }
  }
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.idle, 5);
  EXPECT_EQ(s.open, 5);
  EXPECT_TRUE(ServerConnectionsBecome(5));
}

TEST_F(PoolTest, ConnectionsAreNotUsedPastTheirLifetime) {
  options_.lifetime = seconds(300);
  ConnectionPool pool(options_);
  uint64_t first;
  {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_TRUE(l.ok());
    first = l->ServerThreadID();
  }
  // Reused while young; the age counts from the opening, not the last use.
  Advance(seconds(200));
  {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->ServerThreadID(), first);
    Advance(seconds(99));
  }
  EXPECT_EQ(pool.GetStats().idle, 1);  // 299 s old when given back: kept
  Advance(seconds(1));
  uint64_t second;
  {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_TRUE(l.ok());
    second = l->ServerThreadID();
    EXPECT_NE(second, first);
    EXPECT_EQ(pool.GetStats().open, 1);  // the old one is closed
    // Given back after its lifetime passed while in use: closed.
    Advance(seconds(300));
  }
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.opened, 2);
  EXPECT_TRUE(ServerConnectionsBecome(0));
}

TEST_F(PoolTest, SweeperClosesIdleConnectionsPastTheirLifetime) {
  options_.lifetime = seconds(300);
  ConnectionPool pool(options_);
  {
    Result<ConnectionLease> a = pool.Acquire();
    Advance(seconds(100));
    Result<ConnectionLease> b = pool.Acquire();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(pool.GetStats().idle, 2);
  ASSERT_TRUE(ServerConnectionsBecome(2));
  Advance(seconds(200));  // the first is 300 s old, the second 200 s
  EXPECT_TRUE(WaitUntil([&] { return pool.GetStats().idle == 1; }));
  EXPECT_TRUE(ServerConnectionsBecome(1));
  Advance(seconds(100));
  EXPECT_TRUE(WaitUntil([&] { return pool.GetStats().open == 0; }));
  EXPECT_TRUE(ServerConnectionsBecome(0));
}

TEST_F(PoolTest, FailedOpeningFreesItsSlot) {
  options_.password = "not the password";
  options_.maxOpen = 1;
  ConnectionPool pool(options_);
  for (int i = 0; i < 3; ++i) {
    Result<ConnectionLease> l = pool.Acquire();
    ASSERT_FALSE(l.ok());
    EXPECT_NE(l.status().message().find("Access denied"), std::string::npos)
        << l.status().message();
    EXPECT_EQ(l.status().message().find("not the password"), std::string::npos);
  }
  EXPECT_EQ(pool.GetStats().open, 0);
}

TEST_F(PoolTest, InitDBKeepsTheCheckedConnectionIdle) {
  ASSERT_TRUE(InitDB().ok());
  ASSERT_NE(db, nullptr);
  ConnectionPool::Stats s = db->GetStats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.opened, 1);
  CloseDB();
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(ServerConnectionsBecome(0));
}

}  // namespace

// Places kept for inserts: with five of ten reserved, queries hold at most
// five connections, and an insert never waits behind them.
class PoolReserveTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    options_.insertReserve = 5;
  }
  static void Take(ConnectionPool& pool, PoolUse use, int n, std::vector<ConnectionLease>& out) {
    for (int i = 0; i < n; ++i) {
      Result<ConnectionLease> l = pool.Acquire(use);
      ASSERT_THAT(l, IsOk());
      out.push_back(std::move(l.value()));
    }
  }
};

TEST_F(PoolReserveTest, QueriesBeyondTheirShareWaitWhileInsertsStillGetConnections) {
  ConnectionPool pool(options_);
  std::vector<ConnectionLease> queries, inserts;
  Take(pool, PoolUse::kQuery, 5, queries);

  // A sixth query waits, though five places are free, and gives up at its
  // limit without opening anything.
  bool timedOut = false;
  const auto started = std::chrono::steady_clock::now();
  Result<ConnectionLease> sixth = pool.Acquire(
      PoolUse::kQuery, started + std::chrono::milliseconds(300), &timedOut);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.status().message(), "等待数据库连接超时");
  EXPECT_TRUE(timedOut);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, seconds(3));
  EXPECT_EQ(pool.GetStats().open, 5);
  EXPECT_EQ(pool.GetStats().waitTimeouts, 1u);
  EXPECT_EQ(pool.GetStats().waiting, 0);

  // The five other places are the inserts', at once.
  Take(pool, PoolUse::kInsert, 5, inserts);
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.open, 10);
  EXPECT_EQ(s.queriesInUse, 5);
  EXPECT_EQ(s.insertsInUse, 5);
  EXPECT_EQ(s.queryLimit, 5);
  EXPECT_EQ(s.waits, 1u);  // only the refused query waited

  // Inserts may also take places queries leave free.
  queries.pop_back();
  Take(pool, PoolUse::kInsert, 1, inserts);
  EXPECT_EQ(pool.GetStats().insertsInUse, 6);
  EXPECT_EQ(pool.GetStats().open, 10);
}

// A connection given back goes to a waiting insert before an older waiting
// query; a query waiting at its share gets the next query's connection.
TEST_F(PoolReserveTest, AGivenBackConnectionGoesToAWaitingInsertFirst) {
  ConnectionPool pool(options_);
  std::vector<ConnectionLease> queries, inserts;
  Take(pool, PoolUse::kQuery, 4, queries);
  Take(pool, PoolUse::kInsert, 6, inserts);

  std::atomic<bool> queryServed{false}, insertServed{false};
  auto query = std::async(std::launch::async, [&] {
    Result<ConnectionLease> l = pool.Acquire(PoolUse::kQuery);
    queryServed = true;
    return l.ok() ? l->ServerThreadID() : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 1; }));
  std::promise<void> endInsert;
  std::shared_future<void> insertEnds = endInsert.get_future().share();
  std::promise<uint64_t> insertGot;
  auto insert = std::async(std::launch::async, [&] {
    Result<ConnectionLease> l = pool.Acquire(PoolUse::kInsert);
    insertServed = true;
    insertGot.set_value(l.ok() ? l->ServerThreadID() : 0);
    insertEnds.wait();  // holds its connection until told
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 2; }));

  const uint64_t freed = inserts.back().ServerThreadID();
  inserts.pop_back();
  std::future<uint64_t> got = insertGot.get_future();
  ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), freed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(queryServed);

  const uint64_t freedByQuery = queries.back().ServerThreadID();
  queries.pop_back();
  ASSERT_EQ(query.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(query.get(), freedByQuery);
  endInsert.set_value();
  insert.get();
  EXPECT_TRUE(insertServed);
  EXPECT_EQ(pool.GetStats().opened, 10);
}

// A query held back only by its share (the pool has room) wakes when another
// query ends, even if that query's connection is closed rather than kept.
TEST_F(PoolReserveTest, AQueryWaitingAtItsShareWakesWhenAQueryEnds) {
  ConnectionPool pool(options_);
  std::vector<ConnectionLease> queries;
  Take(pool, PoolUse::kQuery, 5, queries);
  auto sixth = std::async(std::launch::async, [&] {
    return pool.Acquire(PoolUse::kQuery, std::chrono::steady_clock::now() + seconds(20)).ok();
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().waiting == 1; }));
  queries.back().MarkBroken();  // closed when given back: the waiter opens anew
  queries.pop_back();
  ASSERT_EQ(sixth.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(sixth.get());
  EXPECT_EQ(pool.GetStats().queriesInUse, 4);  // the sixth's lease ended with its task
}

// Many queries and inserts at once: queries never hold more than their share,
// nobody fails, and the counts come back to zero.
TEST_F(PoolReserveTest, MixedLoadKeepsQueriesWithinTheirShare) {
  ConnectionPool pool(options_);
  std::atomic<int> queriesNow{0}, peakQueries{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    const PoolUse use = t % 2 ? PoolUse::kInsert : PoolUse::kQuery;
    threads.emplace_back([&, use] {
      for (int i = 0; i < 20; ++i) {
        Result<ConnectionLease> l = pool.Acquire(use);
        if (!l.ok()) {
          ++failures;
          continue;
        }
        if (use == PoolUse::kQuery) {
          const int now = ++queriesNow;
          for (int p = peakQueries; now > p && !peakQueries.compare_exchange_weak(p, now);) {
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (use == PoolUse::kQuery) --queriesNow;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(peakQueries, 5);
  ConnectionPool::Stats s = pool.GetStats();
  EXPECT_EQ(s.queriesInUse, 0);
  EXPECT_EQ(s.insertsInUse, 0);
  EXPECT_LE(s.open, 10);
}
