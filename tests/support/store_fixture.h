// The base of the test suites that use the store itself (InitDB, CloseDB)
// against the test database. The store is process-wide: it opens before a
// suite's first test and closes after its last, so one suite at a time.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "db.h"
#include "status_matchers.h"
#include "test_support.h"

class StoreFixture : public ::testing::Test {
 protected:
  // A suite that needs something first (a proxy, a database server of its
  // own) does that in its own SetUpTestSuite and then calls this one.
  static void SetUpTestSuite() { ASSERT_THAT(InitDB(), IsOk()); }
  static void TearDownTestSuite() { CloseDB(); }

  // Fails the test unless the store is open and the checking connection
  // works (a derived SetUp calls it under ASSERT_NO_FATAL_FAILURE).
  void SetUp() override {
    ASSERT_NE(db, nullptr) << "the store did not open (see the suite's set-up)";
    ASSERT_TRUE(testDb().connected());
  }

  // The test's own connection for set-up and checks, opened on first use.
  TestDb& testDb() {
    if (!testDb_) testDb_.emplace();
    return *testDb_;
  }

 private:
  std::optional<TestDb> testDb_;
};
