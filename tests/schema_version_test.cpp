// The schema steps the server requires: the list built from
// schema/migrations/, the first missing step, and the recorded list's text.
#include "schema_version.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The jump from 2 to 10 tells a version number apart from a position in the list: the third step
// is version 10, not 3.
constexpr schema::Migration kSteps[] = {{1, "001_tables.sql"}, {2, "002_b.sql"}, {10, "010_c.sql"}};

}  // namespace

// Compares the list built into the program with the .sql files in the source tree. Comparing whole
// sets catches both a file that was not built in and an entry whose file is gone.
TEST(SchemaVersion, BuiltWithEveryFileOfTheFolderInOrder) {
  std::set<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(VANTREL_SOURCE_DIR) + "/schema/migrations"))
    if (e.path().extension() == ".sql") files.insert(e.path().filename().string());
  std::set<std::string> built;
  int last = 0;
  for (const schema::Migration& m : schema::BuiltWith()) {
    SCOPED_TRACE(std::string(m.file));
    built.insert(std::string(m.file));
    // Versions must rise strictly from above 0. This also catches a step listed twice, which the
    // set of names would hide.
    EXPECT_GT(m.version, last);
    last = m.version;
    // The three leading digits of the file name are the version: "010" is read as decimal 10,
    // leading zero included.
    EXPECT_EQ(std::stoi(std::string(m.file.substr(0, 3))), m.version);
  }
  EXPECT_EQ(built, files);
  // Stops the test here on an empty list, since front() must not be called on one.
  ASSERT_FALSE(schema::BuiltWith().empty());
  EXPECT_EQ(schema::BuiltWith().front().file, "001_tables.sql");
}

// A step counts as present wherever it stands in the recorded list, and recorded versions that are
// not required are ignored. A higher version does not cover a lower one: with 1, 2, 3, 9 and 11
// recorded, step 10 is still missing.
TEST(SchemaVersion, FirstMissingStep) {
  struct Case {
    std::vector<int> recorded;
    int missing;  // 0: none
  } cases[] = {
      {{1, 2, 10}, 0}, {{10, 2, 1}, 0}, {{1, 2, 10, 11, 99}, 0}, {{}, 1},
      {{2, 10}, 1},    {{1, 10}, 2},    {{1, 2}, 10},             {{1, 2, 3, 9, 11}, 10},
  };
  for (const Case& c : cases) {
    std::string label;
    for (int v : c.recorded) label += std::to_string(v) + " ";
    SCOPED_TRACE(label);
    std::optional<schema::Migration> m = schema::FirstMissing(c.recorded, kSteps);
    // 0 can stand for "none missing" because the steps in kSteps start at 1.
    EXPECT_EQ(m ? m->version : 0, c.missing);
  }
}

// An empty text is a valid list with no entries, not a failure.
TEST(SchemaVersion, RecordedListText) {
  EXPECT_EQ(schema::ParseVersionList(""), std::vector<int>{});
  EXPECT_EQ(schema::ParseVersionList("1"), std::vector<int>{1});
  EXPECT_EQ(schema::ParseVersionList("1,2,10"), (std::vector<int>{1, 2, 10}));
  // Refused are empty items at either end or in the middle, anything but digits, a blank before a
  // comma, and a number too large for a 32-bit int. One bad item spoils the whole list.
  for (const char* bad : {",", "1,", ",1", "1,,2", "a", "1 ,2", "99999999999", "-"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(schema::ParseVersionList(bad).has_value());
  }
}

// The file keeps its padded name, while the version is printed as the plain number 10.
TEST(SchemaVersion, MessageNamesTheFileAndTheScript) {
  EXPECT_EQ(schema::MissingMessage({10, "010_c.sql"}),
            "数据库结构缺少迁移 schema/migrations/010_c.sql (schema_version 中没有版本 10)，请执行 "
            "scripts/migrate.sh");
}
