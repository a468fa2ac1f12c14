// Statements kept prepared on their pooled connection, against the test
// database: what the server itself counts of prepares and closes on the
// connection shows whether a statement was prepared again.
#include "mysql_stmt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "db.h"
#include "status_matchers.h"

namespace {

using sql::Failure;

std::atomic<int64_t> clockOffsetSeconds{0};
class TestClock final : public ClockSource {
 public:
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now() + std::chrono::seconds(clockOffsetSeconds.load());
  }
} testClock;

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

class KeptStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clockOffsetSeconds = 0;
    Result<PoolOptions> o = store::LoadSettings(std::getenv);
    ASSERT_THAT(o, IsOk());
    options_ = o.value();
    options_.maxOpen = 1;  // every attempt on the same connection
    options_.clock = &testClock;
  }
  PoolOptions options_;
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
  options_.lifetime = std::chrono::seconds(60);
  ConnectionPool pool(options_);
  uint64_t firstThread = 0;
  ASSERT_THAT(pool.Run([&](MYSQL* m, Failure&) -> Status {
    firstThread = mysql_thread_id(m);
    return RunKept(m, "SELECT ? - 1", 1, true).status();
  }),
              IsOk());
  clockOffsetSeconds = 120;  // the connection is past its lifetime: closed, not reused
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
