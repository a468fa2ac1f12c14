// The command line: which arguments run the server, and what the others print
// and with which exit status.
#include "cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// The list is taken by value because the program name is inserted into it before the call.
CommandLine Parse(std::vector<const char*> args) {
  // Arguments start at index 1, so an empty list gives argc 1 and {"-h"} gives argc 2. No null
  // pointer follows the last argument, so the parser must stop at argc.
  args.insert(args.begin(), "vantrel-server");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CliTest, ArgumentsAndWhatTheyDo) {
  struct Case {
    std::vector<const char*> args;
    bool run;
    int status;
    // Read only when run is false; a row that runs must leave both texts empty.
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
    // Brackets tell an empty argument, "[]", from no arguments at all, "".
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
      // args[0] exists here because the one row without arguments has run set. With {"--help",
      // "x"} the message must contain "--help", though that option is valid alone.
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
        "VANTREL_HTTP_MIN_BODY_RATE", "VANTREL_HTTP_PROBE_RESERVE",
        "VANTREL_REGISTRY_MAX_ENTRIES", "100000",
        "VANTREL_HTTP_LISTEN", "VANTREL_TCP_LISTEN",
        "10001", "10002"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(help.find(want), std::string::npos) << help;
  }
}

}  // namespace

namespace {

std::string ReadSourceFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> TableNames() {
  std::set<std::string> names;
  for (const Setting& s : Settings()) names.emplace(s.name);
  return names;
}

// The names of the README's configuration table: rows "| `VANTREL_...` |".
std::set<std::string> ReadmeNames() {
  std::set<std::string> names;
  std::istringstream readme(ReadSourceFile(std::filesystem::path(VANTREL_SOURCE_DIR) / "README.md"));
  static const std::regex row(R"(^\| `(VANTREL_[A-Z0-9_]+)` \|)");
  std::string line;
  std::smatch m;
  while (std::getline(readme, line)) {
    if (std::regex_search(line, m, row)) names.insert(m[1]);
  }
  return names;
}

}  // namespace

TEST(CliTest, HelpListsEverySettingOfTheTable) {
  const std::string help = Parse({"--help"}).out;
  ASSERT_FALSE(Settings().empty());
  for (const Setting& s : Settings()) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_NE(help.find("  " + std::string(s.name) + " "), std::string::npos) << help;
    EXPECT_NE(help.find("默认 " + std::string(s.fallback) + "\n"), std::string::npos) << help;
    EXPECT_NE(help.find(std::string(s.meaning) + "\n"), std::string::npos) << help;
  }
  EXPECT_EQ(TableNames().size(), Settings().size()) << "a setting is listed twice";
}

// A setting the server reads but --help or the README leaves out, or one they
// list that nothing reads, fails here: every "VANTREL_..." literal of the
// sources is a setting's name.
TEST(CliTest, SettingsTableMatchesTheReadmeAndTheSources) {
  const std::set<std::string> table = TableNames();
  EXPECT_EQ(ReadmeNames(), table);

  std::set<std::string> read;
  static const std::regex literal("\"(VANTREL_[A-Z0-9_]+)\"");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(VANTREL_SOURCE_DIR) / "src")) {
    if (entry.path().extension() != ".cpp" || entry.path().filename() == "cli.cpp") continue;
    const std::string text = ReadSourceFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
      read.insert((*it)[1]);
    }
  }
  EXPECT_EQ(read, table);
}
