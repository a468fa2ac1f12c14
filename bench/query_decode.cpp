// Query decoding over a hostile query string: 100,000 distinct parameters
// (about 789 KB, the size a 1 MiB request header allows), then the four
// lookups the data route makes. Prints the best of five runs in milliseconds
// (goal: under 50 ms) and checks that the first-value rule still holds.
//
//   build/bench/vantrel-bench-query [PARAMETERS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "router.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string query;
  for (int i = 0; i < count; ++i) query += "p" + std::to_string(i) + "=1&";
  query += "sensor_id=7&limit=5&limit=6";
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    QueryValues q = DecodeQuery(query);
    const std::string sensor = q.Get("sensor_id"), limit = q.Get("limit");
    const std::string start = q.Get("start_date"), end = q.Get("end_date");
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (sensor != "7" || limit != "5" || !start.empty() || !end.empty()) {
      std::fprintf(stderr, "wrong values: sensor_id=%s limit=%s\n", sensor.c_str(), limit.c_str());
      return 1;
    }
    if (ms < best) best = ms;
  }
  std::printf("query decoding: %d distinct parameters, %zu bytes: %.2f ms (goal < 50 ms)\n", count,
              query.size(), best);
  return 0;
}
