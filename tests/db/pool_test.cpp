// The connection pool's limits and lifetime, and the statements it keeps
// prepared per connection, against the test database. The pool's clock is
// moved by hand, so no test waits for a lifetime to pass.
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
#include "mysql_stmt.h"
#include "status_matchers.h"
#include "test_support.h"

namespace {

using std::chrono::seconds;
using sql::Failure;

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

// A session counter of the connection `m`, as the server keeps it.
int64_t SessionCount(MYSQL* m, const char* name) {
  Failure failure;
  Result<std::optional<std::string>> v = sql::QueryFirstValue(
      m,
      std::string("SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                  "WHERE VARIABLE_NAME = '") +
          name + "'",
      failure);
  EXPECT_THAT(v, IsOk());
  return v.ok() && v.value() ? std::stoll(*v.value()) : -1;
}
int64_t Prepares(MYSQL* m) { return SessionCount(m, "COM_STMT_PREPARE"); }
int64_t Closes(MYSQL* m) { return SessionCount(m, "COM_STMT_CLOSE"); }

// Runs `text` (one integer argument, one integer column) on `m` and gives
// its first cell; `done` marks the statement as used to its end.
Result<int64_t> RunKept(MYSQL* m, const std::string& text, int64_t arg, bool done,
                        MYSQL_STMT** used = nullptr) {
  Failure failure;
  Result<sql::Statement> st = sql::PrepareKept(m, text, failure);
  if (!st.ok()) return st.status();
  if (used) *used = st->get();
  sql::Binder args(1);
  args.Int(arg);
  if (Status s = sql::Execute(m, st->get(), args, failure); !s.ok()) return s;
  Result<std::vector<store::SqlRow>> rows = sql::FetchValues(m, st->get(), failure);
  if (!rows.ok()) return rows.status();
  if (done) st->Done();
  if (rows->empty()) return Status::Error("no row");
  return std::get<int64_t>(rows->front()[0]);
}

// Statements kept prepared on their pooled connection: what the server
// itself counts of prepares and closes on the connection shows whether a
// statement was prepared again.
class KeptStatementsTest : public PoolTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PoolTest::SetUp());
    options_.maxOpen = 1;  // every attempt on the same connection
  }
};

TEST_F(KeptStatementsTest, AStatementIsPreparedOnceOnItsConnection) {
  ConnectionPool pool(options_);
  int64_t preparesBefore = 0, preparesAfter = 0;
  MYSQL_STMT* first = nullptr;
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    preparesBefore = Prepares(m);
    Result<int64_t> v = RunKept(m, "SELECT ? + 1", 1, true, &first);
    if (!v.ok()) return v.status();
    EXPECT_EQ(v.value(), 2);
    return Status::Ok();
  }),
              IsOk());
  for (int64_t i = 2; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
      MYSQL_STMT* used = nullptr;
      Result<int64_t> v = RunKept(m, "SELECT ? + 1", i, true, &used);
      if (!v.ok()) return v.status();
      EXPECT_EQ(v.value(), i + 1);
      EXPECT_EQ(used, first);
      preparesAfter = Prepares(m);
      return Status::Ok();
    }),
                IsOk());
  }
  EXPECT_EQ(preparesAfter - preparesBefore, 1);
}

TEST_F(KeptStatementsTest, AUseNotSeenToItsEndIsClosedAndTheConnectionStaysUsable) {
  ConnectionPool pool(options_);
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    const int64_t prepares = Prepares(m), closes = Closes(m);
    // Executed, one row of a hundred read, then given up without Done().
    {
      Failure failure;
      Result<sql::Statement> st =
          sql::PrepareKept(m, "SELECT seq FROM seq_1_to_100 WHERE seq >= ?", failure);
      EXPECT_THAT(st, IsOk());
      if (!st.ok()) return st.status();
      sql::Binder args(1);
      args.Int(1);
      EXPECT_THAT(sql::Execute(m, st->get(), args, failure), IsOk());
      long long cell = 0;
      MYSQL_BIND bind{};
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &cell;
      EXPECT_EQ(mysql_stmt_bind_result(st->get(), &bind), 0);
      EXPECT_EQ(mysql_stmt_fetch(st->get()), 0);
      EXPECT_EQ(cell, 1);
    }
    EXPECT_EQ(Closes(m) - closes, 1);
    // The connection takes statements again, and the text is prepared anew.
    Result<int64_t> again = RunKept(m, "SELECT seq FROM seq_1_to_100 WHERE seq >= ?", 50, true);
    EXPECT_THAT(again, IsOk());
    if (again.ok()) {
      EXPECT_EQ(again.value(), 50);
    }
    EXPECT_EQ(Prepares(m) - prepares, 2);
    // A statement whose execution fails is not kept either.
    const int64_t before = Prepares(m);
    for (int i = 0; i < 2; ++i) {
      Result<int64_t> failed =
          RunKept(m, "SELECT seq FROM seq_1_to_3 WHERE seq = 1 OR ? = (SELECT 1 UNION SELECT 2)",
                  1, true);
      EXPECT_FALSE(failed.ok());
    }
    EXPECT_EQ(Prepares(m) - before, 2);
    return Status::Ok();
  }),
              IsOk());
}

TEST_F(KeptStatementsTest, BeyondTheLimitTheStatementUsedLongestAgoLeavesFirst) {
  ConnectionPool pool(options_);
  constexpr int kTexts = static_cast<int>(sql::StatementCache::kMaxKept) + 4;
  auto text = [](int i) { return "SELECT ? + " + std::to_string(i); };
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    const int64_t prepares = Prepares(m), closes = Closes(m);
    for (int i = 0; i < kTexts; ++i) {
      Result<int64_t> v = RunKept(m, text(i), 1, true);
      EXPECT_THAT(v, IsOk());
      if (v.ok()) {
        EXPECT_EQ(v.value(), 1 + i);
      }
    }
    EXPECT_EQ(Prepares(m) - prepares, kTexts);
    // The four used first were closed on the server to make room.
    EXPECT_EQ(Closes(m) - closes, kTexts - static_cast<int>(sql::StatementCache::kMaxKept));
    EXPECT_EQ(KeptStatements(m)->size(), sql::StatementCache::kMaxKept);
    // The newest are still there; the first is prepared again.
    EXPECT_THAT(RunKept(m, text(kTexts - 1), 1, true), IsOk());
    EXPECT_THAT(RunKept(m, text(4), 1, true), IsOk());
    EXPECT_EQ(Prepares(m) - prepares, kTexts);
    EXPECT_THAT(RunKept(m, text(0), 1, true), IsOk());
    EXPECT_EQ(Prepares(m) - prepares, kTexts + 1);
    return Status::Ok();
  }),
              IsOk());
}

TEST_F(KeptStatementsTest, OutsideAnAttemptOrInsideAnotherUseAStatementIsItsOwn) {
  ConnectionPool pool(options_);
  {
    Result<ConnectionLease> lease = pool.Acquire();
    ASSERT_THAT(lease, IsOk());
    MYSQL* m = lease->get();
    EXPECT_EQ(KeptStatements(m), nullptr);
    const int64_t prepares = Prepares(m);
    EXPECT_THAT(RunKept(m, "SELECT ? * 2", 3, true), IsOk());
    EXPECT_THAT(RunKept(m, "SELECT ? * 2", 3, true), IsOk());
    EXPECT_EQ(Prepares(m) - prepares, 2);
  }

  // The same text while an outer use holds it: an inner statement of its own.
  ASSERT_THAT(pool.Run([&](MYSQL* conn, Failure& failure) -> Status {
    Result<sql::Statement> outer = sql::PrepareKept(conn, "SELECT ? * 3", failure);
    EXPECT_THAT(outer, IsOk());
    Result<int64_t> inner = RunKept(conn, "SELECT ? * 3", 5, true);
    EXPECT_THAT(inner, IsOk());
    if (inner.ok()) {
      EXPECT_EQ(inner.value(), 15);
    }
    if (outer.ok()) outer->Done();
    return Status::Ok();
  }),
              IsOk());
  ASSERT_THAT(pool.Run([&](MYSQL* conn, Failure&) -> Status {
    EXPECT_EQ(KeptStatements(conn)->size(), 1u);
    return Status::Ok();
  }),
              IsOk());
}

TEST_F(KeptStatementsTest, ANewConnectionStartsWithNone) {
  options_.lifetime = seconds(60);
  ConnectionPool pool(options_);
  uint64_t firstThread = 0;
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    firstThread = mysql_thread_id(m);
    return RunKept(m, "SELECT ? - 1", 1, true).status();
  }),
              IsOk());
  Advance(seconds(120));  // the connection is past its lifetime: closed, not reused
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    EXPECT_NE(mysql_thread_id(m), firstThread);
    EXPECT_EQ(KeptStatements(m)->size(), 0u);
    const int64_t prepares = Prepares(m);
    Status s = RunKept(m, "SELECT ? - 1", 1, true).status();
    EXPECT_EQ(Prepares(m) - prepares, 1);
    return s;
  }),
              IsOk());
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
