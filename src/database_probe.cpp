#include "database_probe.h"

#include <thread>

#include "db.h"
#include "metrics.h"

namespace {
// Each step of one check (log-in, query) may take this long.
constexpr std::chrono::seconds kCheckTimeout{2};

void CheckOnce() { metrics::Server().databaseUp.Set(CheckStore(kCheckTimeout).ok() ? 1 : 0); }
}  // namespace

void StartDatabaseProbe(std::chrono::milliseconds every) {
  CheckOnce();
  std::thread([every] {
    for (;;) {
      std::this_thread::sleep_for(every);
      CheckOnce();
    }
  }).detach();
}

bool DatabaseUp() { return metrics::Server().databaseUp.Value() == 1; }
