// The durable spool: readings whose insert failed wait in a file until the
// database takes them, so that no reading answered "OK\n" is lost. Connection
// handlers call StoreReading from any thread; appends share one fdatasync.
// One replay thread per Spool inserts the waiting readings, oldest first, and
// drops them from the file only once the insert committed. A Spool owns its
// file descriptor (opened at start-up and kept open) and its replay thread.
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

#include "db.h"
#include "mutex.h"
#include "status.h"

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
  // The database side of replay; tests put their own in.
  std::function<Result<int64_t>(const std::vector<KeyedReading>&)> insertBatch =
      InsertSpooledReadings;
  std::function<Status()> probe = PingDatabase;
};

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

  // The database failed at the connection level: readings go straight to the
  // spool until a replay or a probe gets an answer.
  void MarkDown(const Status& cause);
  bool down() const { return down_.load(std::memory_order_acquire); }
  const std::atomic<bool>& downFlag() const { return down_; }

  // Direct inserts in flight are limited to the pool's size, so that a hung
  // database holds up at most that many handlers; the others wait here and
  // are sent to the spool as soon as the database is marked down, or after
  // `timeout`. Returns false when the caller should spool without an insert.
  bool EnterInsert(std::chrono::milliseconds timeout);
  void LeaveInsert();

  SpoolCounters Counters() const;
  const std::string& path() const { return path_; }

 private:
  Spool(SpoolOptions options, std::string path, int fd);
  void ReplayLoop() EXCLUDES(mu_);
  // Sleeps for the retry interval unless stopped; false once stopping.
  bool PauseLocked() REQUIRES(mu_);
  void MarkUp();

  // Constant after construction.
  const SpoolOptions options_;
  const std::string path_;
  const int fd_;

  std::atomic<bool> down_{false};

  mutable Mutex mu_;
  CondVar synced_cv_;  // a sync finished
  CondVar work_cv_;    // replay has work, or stop
  CondVar gate_cv_;    // an insert slot is free, or down
  // Positions are logical bytes since the spool was opened; the file holds
  // [base_, written_).
  int64_t base_ GUARDED_BY(mu_) = 0;
  int64_t written_ GUARDED_BY(mu_) = 0;    // appended
  int64_t synced_ GUARDED_BY(mu_) = 0;     // durable; replay reads no further
  int64_t replayed_ GUARDED_BY(mu_) = 0;   // committed to the database
  uint64_t discards_ GUARDED_BY(mu_) = 0;  // bumped when unsynced records are cut off
  bool syncing_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;  // the last append failed
  int64_t lostAtLine_ GUARDED_BY(mu_) = 0;  // counters_.lost at the last recovery line
  int inserts_ GUARDED_BY(mu_) = 0;  // direct inserts in flight
  bool stop_ GUARDED_BY(mu_) = false;
  SpoolCounters counters_ GUARDED_BY(mu_);

  std::thread replay_;
};

// ---- The process-wide spool ----

// Opens the spool at VANTREL_SPOOL_DIR (default "spool", relative to the
// working directory) with the size limit VANTREL_SPOOL_MAX_BYTES (default
// none). Runs once on the main thread after InitDB.
Status InitSpool();
// The store step of a connection handler for one parsed reading: the insert,
// or, if it fails, the spool, with their log lines. Returns once the reading
// is committed or durable in the spool, or known to be lost; the stored row
// when the insert itself worked, nullopt otherwise.
std::optional<StoredReading> StoreReading(int64_t sensorID, double x, double y, double z);
// Stops the process-wide spool's replay after its batch (Spool::StopReplay);
// nothing before InitSpool.
void StopSpoolReplay();
// The process-wide spool's figures; nullopt before InitSpool.
std::optional<SpoolCounters> GetSpoolCounters();
// A key no other reading has: 8 random bytes drawn at start-up, then a
// big-endian counter, so one process's keys grow.
ReceiptKey NewReceiptKey();

// ---- The file format, public for tests ----
namespace spool_format {
constexpr size_t kRecordSize = 64;
void Encode(const KeyedReading& reading, uint8_t out[kRecordSize]);
// False when the record is not intact (magic or checksum).
bool Decode(const uint8_t in[kRecordSize], KeyedReading& reading);
uint32_t Crc32(const uint8_t* data, size_t length);
}  // namespace spool_format
