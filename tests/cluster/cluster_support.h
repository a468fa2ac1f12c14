// A three-node Galera cluster of scripts/cluster.sh in a folder of its own
// for one test: started by the test, stopped and removed with the object.
// Used from the test's own thread only.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace cluster_test {

inline const std::string kScript = std::string(VANTREL_SOURCE_DIR) + "/scripts/cluster.sh";

// Runs a shell command; returns its standard output, its exit status in *status.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  } else if (status) {
    *status = 127;
  }
  return out;
}

class Cluster {
 public:
  Cluster() {
    char tmpl[] = "/tmp/vantrel-cluster-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    // The nodes run as the mysql user when we are root: it must reach the folder.
    chmod(dir_.c_str(), 0755);
  }
  ~Cluster() {
    Script("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Runs a cluster.sh command; returns its standard output, status in *ok.
  std::string Script(const std::string& args, bool* ok = nullptr) {
    int status = 0;
    std::string out = Run(fmt::format("{} {} {} 2>&1", kScript, args, dir_), &status);
    if (ok) *ok = status == 0;
    return out;
  }
  // The VANTREL_DB_* settings that `env` prints.
  std::map<std::string, std::string> Env() {
    std::map<std::string, std::string> env;
    std::istringstream in(Script("env"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("export ", 0) != 0) continue;
      auto eq = line.find('=');
      env[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    return env;
  }
  // One value from node `n`, through its socket as root; "" when it fails.
  std::string Query(int n, const std::string& sql) {
    std::string out = Run(fmt::format(
        "mariadb --no-defaults --protocol=socket --socket={}/node{}/mysqld.sock -uroot -N -B "
        "vantrel_db -e \"{}\" 2>/dev/null",
        dir_, n, sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace cluster_test
