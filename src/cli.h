// The server's command line. The server takes no arguments: its settings
// come from the environment. `--version` and `--help` print and end the
// process before anything is created; any other argument is a usage error.
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <string_view>

// The project's version (set in CMakeLists.txt).
std::string_view Version();

struct CommandLine {
  bool run = true;     // no arguments: start the server
  int exitStatus = 0;  // when not running: 0 for --version and --help, 2 for a usage error
  std::string out;     // for standard output
  std::string err;     // for standard error
};
// `args` are the arguments after the program name.
CommandLine ParseCommandLine(int argc, const char* const* argv);
