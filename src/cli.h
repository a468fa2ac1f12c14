// The server's command line. The server takes no arguments: its settings
// come from the environment. `--version` and `--help` print and end the
// process before anything is created; any other argument is a usage error.
// Pure functions of their arguments; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The project's version (set in CMakeLists.txt).
std::string_view Version();

// One setting the server reads from its environment: its name, its default
// as --help shows it, and what it does. --help lists exactly these, and the
// README's configuration table lists the same names (a test holds the
// README, this table and the names the sources read together).
struct Setting {
  std::string_view name;
  std::string_view fallback;  // "(无)" when there is none
  std::string_view meaning;
};
// Every setting, in the order --help lists them.
std::span<const Setting> Settings();

struct CommandLine {
  bool run = true;     // no arguments: start the server
  int exitStatus = 0;  // when not running: 0 for --version and --help, 2 for a usage error
  std::string out;     // for standard output
  std::string err;     // for standard error
};
// `args` are the arguments after the program name.
CommandLine ParseCommandLine(int argc, const char* const* argv);
