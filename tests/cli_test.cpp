// The command line: which arguments run the server, and what the others print
// and with which exit status.
#include "cli.h"

#include <gtest/gtest.h>

namespace {

CommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vantrel-server");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CliTest, ArgumentsAndWhatTheyDo) {
  struct Case {
    std::vector<const char*> args;
    bool run;
    int status;
    bool toStdout;
  } cases[] = {
      {{}, true, 0, false},
      {{"--version"}, false, 0, true},
      {{"-V"}, false, 0, true},
      {{"--help"}, false, 0, true},
      {{"-h"}, false, 0, true},
      {{"--verbose"}, false, 2, false},
      {{"run"}, false, 2, false},
      {{""}, false, 2, false},
      {{"--version", "--help"}, false, 2, false},
      {{"--help", "x"}, false, 2, false},
      {{"--version="}, false, 2, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const char* a : c.args) label += std::string("[") + a + "]";
    SCOPED_TRACE(label);
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.run, c.run);
    EXPECT_EQ(cl.exitStatus, c.status);
    if (c.run) {
      EXPECT_EQ(cl.out, "");
      EXPECT_EQ(cl.err, "");
    } else if (c.toStdout) {
      EXPECT_NE(cl.out, "");
      EXPECT_EQ(cl.err, "");
    } else {
      EXPECT_EQ(cl.out, "");
      EXPECT_NE(cl.err.find("用法: vantrel-server"), std::string::npos) << cl.err;
      EXPECT_NE(cl.err.find(c.args[0]), std::string::npos) << cl.err;
    }
  }
}

TEST(CliTest, VersionAndHelpTexts) {
  EXPECT_FALSE(Version().empty());
  EXPECT_EQ(Parse({"--version"}).out, "vantrel-server " + std::string(Version()) + "\n");
  const std::string help = Parse({"--help"}).out;
  // Every setting with its default.
  for (const char* want :
       {"VANTREL_DB_HOST", "127.0.0.1", "VANTREL_DB_PORT", "3306", "VANTREL_DB_USER", "root",
        "VANTREL_DB_PASSWORD ", "VANTREL_DB_PASSWORD_FILE", "VANTREL_DB_NAME", "vantrel_db",
        "VANTREL_HTTP_MAX_CONNECTIONS", "VANTREL_HTTP_IDLE_TIMEOUT", "VANTREL_HTTP_HEADER_TIMEOUT",
        "VANTREL_REGISTRY_MAX_ENTRIES", "100000",
        "10001", "10002"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(help.find(want), std::string::npos) << help;
  }
}

}  // namespace
