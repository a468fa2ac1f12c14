// The durable spool: readings whose insert failed wait in a file until the
// database takes them, so that no reading answered "OK\n" is lost. The ingest
// (ingest.h) appends from any connection thread; appends share one fdatasync.
// One replay thread per Spool inserts the waiting readings, oldest first,
// drops them from the file only once the insert committed, and hands each
// committed batch to `onReplayed`. A Spool owns its file descriptor (opened
// at start-up and kept open) and its replay thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mutex.h"
#include "readings.h"
#include "spool_record.h"
#include "status.h"
#include "unique_fd.h"

// What the spool has done since start-up. A copy; safe to read from any thread.
struct SpoolCounters {
  int64_t spooled = 0;        // readings made durable in the spool
  int64_t replayed = 0;       // spooled readings whose replay committed
  int64_t alreadyStored = 0;  // of those, found already stored (a first insert had committed)
  int64_t lost = 0;           // readings that could be neither stored nor spooled
  int64_t length = 0;         // readings in the spool, waiting for replay
  int64_t bytes = 0;          // the file's size, counted against the size limit
  bool databaseDown = false;  // new readings go to the spool without an insert
  bool failing = false;       // the last append failed: readings are being lost
};

struct SpoolOptions {
  std::string dir = "spool";  // created if missing; the file is dir/readings.spool
  int64_t maxBytes = 0;       // 0: no limit but the file system's
  size_t batchSize = 1000;    // readings per replay statement
  // Pause after a failed replay or probe.
  std::chrono::milliseconds retryInterval = std::chrono::seconds(1);
  // The database side of replay: inserts a batch and returns how many rows
  // were newly stored; asks whether the database answers.
  std::function<Result<int64_t>(const std::vector<KeyedReading>&)> insertBatch;
  std::function<Status()> probe;
  // Called on the replay thread after each committed batch, with the number
  // of its readings newly stored (the others were stored before).
  std::function<void(const std::vector<KeyedReading>& batch, int64_t newlyStored)> onReplayed;
  // How a write is made durable (fdatasync; tests make it fail).
  int (*syncFile)(int fd) = nullptr;
};

// The settings of VANTREL_SPOOL_DIR (default "spool", relative to the working
// directory) and VANTREL_SPOOL_MAX_BYTES (default none) over `base`.
Result<SpoolOptions> SpoolOptionsFromEnvironment(
    const std::function<const char*(const char*)>& getenv, SpoolOptions base = {});

class Spool {
 public:
  // Opens (creating them if needed) the folder and its file, cuts off a torn
  // last record left by a crash, and starts the replay thread, which begins
  // with whatever an earlier run left behind.
  static Result<std::unique_ptr<Spool>> Open(SpoolOptions options);
  // Stops the replay thread. The file keeps what was not replayed.
  ~Spool();
  // Stops the replay thread after the batch it is inserting (for a graceful
  // stop); appends still work. Returns once the thread has ended.
  void StopReplay() EXCLUDES(mu_);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends one reading and returns once it is durable, with the number of
  // readings then waiting. On failure (disk full, size limit, a failed
  // sync) the reading is not in the spool; both outcomes are logged.
  Result<int64_t> Append(const KeyedReading& reading);

  // A reading was stored without the spool: readings are taken again, so
  // a failing spool (`failing`) is failing no longer. Cheap when it was not.
  void NoteStored();

  // The database failed at the connection level: readings go straight to the
  // spool until a replay or a probe gets an answer.
  void MarkDown(const Status& cause);
  bool down() const { return down_.load(std::memory_order_acquire); }
  const std::atomic<bool>& downFlag() const { return down_; }

  SpoolCounters Counters() const;
  const std::string& path() const { return path_; }

 private:
  Spool(SpoolOptions options, std::string path, UniqueFd fd);
  void ReplayLoop() EXCLUDES(mu_);
  // Sleeps for the retry interval unless stopped; false once stopping.
  bool PauseLocked() REQUIRES(mu_);
  void MarkUp();

  // Constant after construction.
  const SpoolOptions options_;
  const std::string path_;
  const UniqueFd fd_;

  std::atomic<bool> down_{false};
  std::atomic<bool> failingFlag_{false};  // failing_, for NoteStored's quick look

  mutable Mutex mu_;
  CondVar synced_cv_;  // a sync finished
  CondVar work_cv_;    // replay has work, or stop
  // Positions are logical bytes since the spool was opened; the file holds
  // [base_, written_).
  int64_t base_ GUARDED_BY(mu_) = 0;
  int64_t written_ GUARDED_BY(mu_) = 0;    // appended
  int64_t synced_ GUARDED_BY(mu_) = 0;     // durable; replay reads no further
  int64_t replayed_ GUARDED_BY(mu_) = 0;   // committed to the database
  uint64_t discards_ GUARDED_BY(mu_) = 0;  // bumped when unsynced records are cut off
  bool syncing_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;  // the last append failed, nothing stored since
  Status lastSyncError_ GUARDED_BY(mu_);  // the failed fdatasync that discarded records
  int64_t lostAtLine_ GUARDED_BY(mu_) = 0;  // counters_.lost at the last recovery line
  bool stop_ GUARDED_BY(mu_) = false;
  SpoolCounters counters_ GUARDED_BY(mu_);

  std::thread replay_;
};

// ---- The process's spool (services.h owns it) ----

// Stops the process spool's replay after its batch (Spool::StopReplay);
// nothing without a spool.
void StopSpoolReplay();
// The process spool's figures; nullopt without a spool.
std::optional<SpoolCounters> GetSpoolCounters();
