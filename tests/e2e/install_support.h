// Helpers of the install tests: running a command, a build tree installed
// into a temporary prefix, and reading unit files. One test thread each.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace install_test {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline bool HaveCommand(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null").status == 0;
}

inline std::string MakeTempDir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  return dir ? dir : "";
}

// A temporary prefix with the build tree installed into it; removed at the end.
class InstalledTree {
 public:
  InstalledTree() : prefix_(MakeTempDir("vantrel-install")) {
    result_ = RunCommand("cmake --install '" + std::string(VANTREL_BINARY_DIR) + "' --prefix '" +
                         prefix_ + "'");
  }
  ~InstalledTree() {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
  const std::string& prefix() const { return prefix_; }
  const CommandResult& result() const { return result_; }
  std::string Path(const std::string& relative) const { return prefix_ + "/" + relative; }
  std::string WorkDir() const { return Path("share/vantrel"); }
  std::string Unit(const std::string& name) const { return Path("lib/systemd/system/" + name); }

 private:
  std::string prefix_;
  CommandResult result_;
};

// The values of every `Key=` line of a unit, continuation lines joined.
inline std::vector<std::string> UnitValues(const std::string& unitText, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(unitText);
  std::string line, logical;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\\') {
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    logical += line;
    if (logical.rfind(key + "=", 0) == 0) values.push_back(logical.substr(key.size() + 1));
    logical.clear();
  }
  return values;
}

inline std::vector<std::string> SplitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace install_test
