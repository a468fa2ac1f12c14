/*
 * Checks how a host setting is parsed into endpoints, shown to people and handed to the client
 * library. Parsing fills in the default port, the object remembers which entry is preferred, and
 * the connect list starts at whichever index the caller passes, then wraps round to the entries
 * before it.
 */
#include "db_hosts.h"

#include <gtest/gtest.h>

namespace {

TEST(DbHosts, ParsesOneHostOrAList) {
  struct Case {
    const char* text;
    const char* described;  // "" when refused
    const char* connect;    // the client library's host argument, first entry preferred
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:3306", "127.0.0.1"},
      {"db.example", "db.example:3306", "db.example"},
      {"::1", "[::1]:3306", "::1"},  // a lone host keeps its whole text
      {"[::1]:3307", "[::1]:3307", "::1"},
      {"a:3307,b", "a:3307,b:3306", "a:3307,b:3306"},
      {" a , b:1 ,c:65535", "a:3306,b:1,c:65535", "a:3306,b:1,c:65535"},
      {"a,,b", "", ""},
      {"a,b:0", "", ""},
      {"a,b:65536", "", ""},
      {"a,b:x", "", ""},
      {"", "", ""},
      {"[::1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<DbHosts> h = DbHosts::Parse(c.text, 3306);
    // A refused text has to name the variable, so that whoever set it knows which one to correct.
    if (*c.described == '\0') {
      EXPECT_FALSE(h.ok());
      EXPECT_NE(h.status().message().find("VANTREL_DB_HOST"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_EQ(h->DescribeAll(), c.described);
    EXPECT_EQ(h->ConnectList(0), c.connect);
  }
}

TEST(DbHosts, TheEntryThatLastWorkedIsTriedFirst) {
  Result<DbHosts> h = DbHosts::Parse("127.0.0.1:4001,127.0.0.1:4002,127.0.0.1:4003", 3306);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->preferred(), 0u);
  size_t i = h->Find("127.0.0.1", 4002);
  ASSERT_EQ(i, 1u);
  h->Prefer(i);
  EXPECT_EQ(h->ConnectList(h->preferred()), "127.0.0.1:4002,127.0.0.1:4003,127.0.0.1:4001");
  // Preferred is 1 here, so 1 + 2 = 3, which wraps to 0 in a list of three.
  h->Prefer(h->preferred() + 2);  // past the last entry wraps to the first
  EXPECT_EQ(h->ConnectList(h->preferred()), "127.0.0.1:4001,127.0.0.1:4002,127.0.0.1:4003");
  // Host and port must both match: the host is listed, but not with port 3306.
  EXPECT_EQ(h->Find("127.0.0.1", 3306), std::string::npos);
}

}  // namespace
