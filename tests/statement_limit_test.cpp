// The read statements' time limit as each server is told it.
#include "statement_limit.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using store::ServerKind;

// A MariaDB version text carries its name after the numbers, with or without a leading "5.5.5-",
// so the name decides and not the version number. Any other text in these cases, the empty one
// included, counts as MySQL.
TEST(StatementLimitTest, ServerKindFromTheVersionText) {
  EXPECT_EQ(store::ServerKindOf("10.11.19-MariaDB-0+deb12u1"), ServerKind::kMariaDB);
  EXPECT_EQ(store::ServerKindOf("5.5.5-10.11.6-MariaDB"), ServerKind::kMariaDB);
  EXPECT_EQ(store::ServerKindOf("8.0.36"), ServerKind::kMySQL);
  EXPECT_EQ(store::ServerKindOf(""), ServerKind::kMySQL);
}

// The two servers take the limit in different places and units. MariaDB gets a prefix in seconds,
// so 2500 ms becomes 2.5; MySQL gets a hint in whole milliseconds straight after the SELECT
// keyword, with the text around it unchanged.
TEST(StatementLimitTest, TextsCarryTheLimitForEachServer) {
  struct Case {
    const char* text;
    ServerKind kind;
    milliseconds limit;
    const char* want;
  } cases[] = {
      {"SELECT 1", ServerKind::kMariaDB, milliseconds(4000),
       "SET STATEMENT max_statement_time=4 FOR SELECT 1"},
      {"SELECT 1", ServerKind::kMariaDB, milliseconds(2500),
       "SET STATEMENT max_statement_time=2.5 FOR SELECT 1"},
      {"SELECT 1", ServerKind::kMariaDB, milliseconds(1),
       "SET STATEMENT max_statement_time=0.001 FOR SELECT 1"},
      // Zero would mean no limit to the server: the least limit is 1 ms.
      {"SELECT 1", ServerKind::kMariaDB, milliseconds(0),
       "SET STATEMENT max_statement_time=0.001 FOR SELECT 1"},
      {"SELECT id FROM t", ServerKind::kMySQL, milliseconds(4000),
       "SELECT /*+ MAX_EXECUTION_TIME(4000) */ id FROM t"},
      {"select\nid FROM t", ServerKind::kMySQL, milliseconds(1500),
       "select /*+ MAX_EXECUTION_TIME(1500) */\nid FROM t"},
      {"  SELECT 1", ServerKind::kMySQL, milliseconds(10),
       "  SELECT /*+ MAX_EXECUTION_TIME(10) */ 1"},
      // Not a read: left as it is.
      {"INSERT INTO t VALUES (1)", ServerKind::kMariaDB, milliseconds(4000),
       "INSERT INTO t VALUES (1)"},
      {"SELECTED", ServerKind::kMySQL, milliseconds(4000), "SELECTED"},
      {"", ServerKind::kMariaDB, milliseconds(4000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store::LimitedReadText(c.text, c.kind, c.limit), c.want);
  }
}

TEST(StatementLimitTest, TheLimitLiesBelowTheClientsWaitAndItsErrorNamesIt) {
  // The server has to give up first: then the client receives a proper error on a working
  // connection instead of abandoning the read itself.
  EXPECT_LT(store::kReadStatementLimit, store::kClientReadTimeout);
  EXPECT_EQ(store::StatementTimeoutError(milliseconds(4000)).message(), "查询超时：超过 4 秒");
  // The message shows whole seconds, and 2.5 seconds must not be shown as less than the limit.
  EXPECT_EQ(store::StatementTimeoutError(milliseconds(2500)).message(), "查询超时：超过 3 秒");
  EXPECT_TRUE(store::IsStatementTimeout(store::StatementTimeoutError()));
  EXPECT_FALSE(store::IsStatementTimeout(Status::Ok()));
  EXPECT_FALSE(store::IsStatementTimeout(Status::Error("Lost connection to server during query")));
  // 1969 is MariaDB's code for a statement over its time limit and 3024 is MySQL's; 2013 is the
  // client library's lost connection, which must stay distinct.
  EXPECT_TRUE(store::IsStatementTimeoutCode(1969));
  EXPECT_TRUE(store::IsStatementTimeoutCode(3024));
  EXPECT_FALSE(store::IsStatementTimeoutCode(2013));
}

}  // namespace
