// The schema steps this server was built with (the files of
// schema/migrations/, listed at build time) and the start-up rule for a
// database that records its steps in schema_version. Pure functions and
// constant data: any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace schema {

struct Migration {
  int version;            // NNN of NNN_name.sql
  std::string_view file;  // "NNN_name.sql"
};

// Every step of schema/migrations/ at build time, in number order.
std::span<const Migration> BuiltWith();

// The first of `required` whose version `recorded` lacks, or nullopt when
// all are there. `recorded` may hold versions in any order, and more.
std::optional<Migration> FirstMissing(const std::vector<int>& recorded,
                                      std::span<const Migration> required);

// The versions of a comma-separated list ("1,2,10"), as GROUP_CONCAT gives
// them; nullopt for anything else. An empty text is an empty list.
std::optional<std::vector<int>> ParseVersionList(std::string_view text);

// The start-up error for a missing step: names the file and the script.
std::string MissingMessage(const Migration& missing);

}  // namespace schema
