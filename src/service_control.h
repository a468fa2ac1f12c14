// How the running server is controlled from outside: SIGHUP reloads what can
// change without a restart (the reload steps), SIGTERM stops gracefully. Both
// signals are taken by a control thread of their own; every other thread
// keeps them blocked. Reload steps and stop steps are added on the main thread
// before the control thread starts; Stopping and StoreInFlight are safe from
// any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "status.h"

namespace service {

// Blocks SIGHUP and SIGTERM in the calling thread and in every thread it
// starts afterwards: call it on the main thread before any thread exists.
// SIGINT keeps its default action (the process ends at once).
void BlockControlSignals();

// One thing a reload re-reads: `step` returns a failure to be logged (what
// was in force stays in force) or Ok. `what` names it in the log line.
void AddReloadStep(std::string what, std::function<Status()> step);

// Runs every reload step in the order they were added and logs one line
// naming what was reloaded, and one line for each step that failed.
void RunReloadSteps();

// True once a graceful stop has begun: the accept loops end, and device
// handlers store no further reading.
bool Stopping();

// Held by a device handler while it stores one reading and answers it, so
// that a stop waits for that answer. Refused (admitted() false) once the stop
// has begun: the chunk is then left unanswered, and the device sends it again
// to the next server.
class StoreInFlight {
 public:
  StoreInFlight();
  ~StoreInFlight();
  StoreInFlight(const StoreInFlight&) = delete;
  StoreInFlight& operator=(const StoreInFlight&) = delete;
  bool admitted() const { return admitted_; }

 private:
  bool admitted_;
};

struct StopOptions {
  // The whole stop, from the signal to the exit; past it the process exits
  // at once (readings answered are stored or in the spool either way).
  std::chrono::milliseconds limit = std::chrono::seconds(10);
  // Run once the accept loops have ended and no reading is being stored:
  // stopping the spool's replay after its batch, closing.
  std::function<void()> afterStores;
  // Called first, with the process still serving (the service manager's
  // STOPPING=1).
  std::function<void()> beforeStop;
  // Called at the very end, before the exit (the log's standard output queue
  // is drained here).
  std::function<void()> beforeExit;
};

// Starts the control thread: SIGHUP runs RunReloadSteps, SIGTERM stops the
// process gracefully as `options` say and exits with status 0.
void StartControlThread(StopOptions options);

// What SIGTERM runs on the control thread: beforeStop, BeginStop, afterStores,
// then the exit with status 0; a deadline thread exits with status 0 when
// this has not ended within `options.limit`.
[[noreturn]] void StopProcess(const StopOptions& options);

// Undoes BeginStop, so that the tests after a stop test in the same process
// serve again. Never called by the server.
void ResetStopForTests();

// The first part of the stop: Stopping() becomes true, then it waits until no
// reading is being stored (at most `wait`). True when none was left.
bool BeginStop(std::chrono::milliseconds wait);

}  // namespace service
