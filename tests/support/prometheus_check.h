// Reads a /metrics page with the real Prometheus tools: promtool's linter
// (Debian's prometheus package) and the Python client's parser (Debian's
// python3-prometheus-client). Each call runs a child process; any thread.
#pragma once

#include <map>
#include <string>

// promtool check metrics on `text`: its exit status and what it printed.
struct PromtoolResult {
  int status = -1;
  std::string output;
};
PromtoolResult PromtoolCheckMetrics(const std::string& text);

// Every sample parsed by prometheus_client's text parser, keyed by the name
// and the labels sorted by name: `name{a="1",b="2"}` (just `name` without
// labels), label values escaped as in the format itself. `error` is set when the parser refused the text.
struct ParsedMetrics {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> type
  std::string error;
  double Get(const std::string& key) const;  // NaN when absent
  bool Has(const std::string& key) const { return samples.count(key) != 0; }
};
ParsedMetrics ParsePrometheusText(const std::string& text);
