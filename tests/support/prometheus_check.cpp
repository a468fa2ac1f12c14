/*
 * Feeds metrics text to an external command and turns its exit status and output into plain
 * results. Both public parsers go through one helper that puts the text in a temporary file, runs
 * the command through the shell and collects what it prints. The lint check hands that result back
 * as it is, while the other parser runs an embedded Python script and reads its tab-separated
 * lines into maps.
 */
#include "prometheus_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Runs `command` through the shell with `input` on its standard input (from
// a temporary file) and returns its exit status and standard output.
PromtoolResult RunWithInput(const std::string& command, const std::string& input) {
  char path[] = "/tmp/vantrel-metrics-XXXXXX";
  int fd = mkstemp(path);
  PromtoolResult r;
  // The result still has its default status of -1 here, so a missing temporary file reads as a
  // failed run.
  if (fd < 0) return r;
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset reached.
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
  // Error output joins standard output, so the tool's complaints also end up in r.output.
  const std::string full = command + " < " + path + " 2>&1";
  if (FILE* p = popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  unlink(path);
  return r;
}

// Debian's python3 (the one python3-prometheus-client serves). Prints "S<TAB>key<TAB>value" per sample and "T<TAB>family<TAB>type" per
// family, or "E<TAB>message" when parsing fails.
constexpr const char* kParser = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
try:
    for fam in text_string_to_metric_families(sys.stdin.read()):
        print("T\t%s\t%s" % (fam.name, fam.type))
        for s in fam.samples:
            esc = lambda v: v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            labels = ",".join('%s="%s"' % (k, esc(s.labels[k])) for k in sorted(s.labels))
            key = s.name + ("{" + labels + "}" if labels else "")
            print("S\t%s\t%r" % (key, float(s.value)))
except Exception as e:
    print("E\t%s: %s" % (type(e).__name__, str(e).replace("\n", " ")))
)PY";

}  // namespace

PromtoolResult PromtoolCheckMetrics(const std::string& text) {
  return RunWithInput("promtool check metrics", text);
}

double ParsedMetrics::Get(const std::string& key) const {
  auto it = samples.find(key);
  return it == samples.end() ? std::nan("") : it->second;
}

ParsedMetrics ParsePrometheusText(const std::string& text) {
  ParsedMetrics m;
  const std::string script = "/tmp/vantrel-promparse-" + std::to_string(getpid()) + ".py";
  std::ofstream(script) << kParser;
  PromtoolResult r = RunWithInput("/usr/bin/python3 " + script, text);
  unlink(script.c_str());
  // The script catches parse errors itself and still exits with 0, so another status means that
  // Python or its import failed.
  if (r.status != 0) {
    m.error = "python3 exited with " + std::to_string(r.status) + ": " + r.output;
    return m;
  }
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    // This case comes first because the message may hold a tab of its own, which would pass for a
    // key and a value.
    if (line.rfind("E\t", 0) == 0) {
      m.error = line.substr(2);
    } else if (a != std::string::npos && b != std::string::npos) {
      const std::string key = line.substr(a + 1, b - a - 1);
      const std::string value = line.substr(b + 1);
      // strtod also reads the "nan" and "inf" that Python prints for such floats. For
      // "S\tup\t1.0", a is 1 and b is 4, which gives the key "up" and the value 1.0.
      if (line[0] == 'S') m.samples[key] = std::strtod(value.c_str(), nullptr);
      if (line[0] == 'T') m.types[key] = value;
    }
  }
  return m;
}
