// The ingest: the store step of every reading a device sends. It inserts the
// reading directly (readings that arrive together share one multi-row insert
// and commit, see group_commit.h) or, when the database fails, is marked down
// or is too busy, makes it durable in the spool, and hands every stored
// reading (at once, or later from the spool's replay) to the alarms' hook.
// Save runs on every connection thread at once; the replay hook on the
// spool's thread. An Ingest owns its insert gate and its group commit; the
// store, the spool and the hook's target are the process's services and
// outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "clock.h"
#include "group_commit.h"
#include "mutex.h"
#include "reading_sink.h"
#include "readings.h"

class Spool;
class Store;

// Direct inserts in flight are limited to the pool's size, so that a hung
// database holds up at most that many connection threads; the others wait
// here and go to the spool as soon as the database is marked down, or after
// their wait. Any thread.
class InsertGate {
 public:
  explicit InsertGate(int limit) : limit_(limit) {}
  // True with a place taken (give it back with Leave); false when the caller
  // should spool without an insert: `down` is set, or every place stayed
  // taken for `timeout`.
  bool Enter(std::chrono::milliseconds timeout, const std::atomic<bool>& down) EXCLUDES(mu_);
  void Leave() EXCLUDES(mu_);
  // Wakes every waiter to look at `down` again (after it was set).
  void WakeAll() EXCLUDES(mu_);
  int limit() const { return limit_; }

 private:
  const int limit_;
  Mutex mu_;
  CondVar cv_;
  int inside_ GUARDED_BY(mu_) = 0;
};

// What becomes of a stored reading (the alarms): its row (ID 0 when it came
// from the spool), the moment it was received in milliseconds on the system
// clock, and for a replayed reading its stamp on the database's clock.
using StoredHook =
    std::function<void(const StoredReading& r, int64_t receivedAtMs, int64_t dbStampMicros)>;

class Ingest final : public ReadingSink {
 public:
  // Stores through `store`, spools through `spool` (null: a failed insert is
  // logged and lost) and hands stored readings to `onStored` (may be
  // empty). The gate's limit is the store pool's maxOpen. `clock` gives the
  // moment of receipt.
  Ingest(Store& store, Spool* spool, StoredHook onStored, ClockSource& clock = RealClocks());
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // The reading as whole thousandths with a new receipt key: stored
  // directly, or else spooled with its moment of receipt on the database's
  // clock. Counted (vantrel_readings_stored_total) and handed to the hook
  // when stored directly; the stored row then, nullopt otherwise.
  std::optional<StoredReading> Save(int64_t sensorID, double x, double y, double z) override;

  const InsertGate& gate() const { return gate_; }
  // How the readings went together so far.
  GroupCommit::Stats BatchStats() const { return batches_.GetStats(); }

  // Statements of readings at once, and readings in one statement, at most.
  // Two statements overlap one commit with the next statement's work; more
  // would only split the readings waiting into smaller batches.
  static constexpr int kStatementsAtOnce = 2;
  static constexpr size_t kRowsPerStatement = 500;

 private:
  // One direct insert at the gate: Ok once committed, else the reason the
  // reading goes to the spool (the database marked down on a failed
  // connection).
  Status InsertDirect(const KeyedReading& r, StoredReading& stored);
  // The reading in the group commit: Ok once committed (as part of a batch,
  // or alone when its batch was refused as a whole), else the reason it
  // goes to the spool.
  Status InsertGrouped(const KeyedReading& r, StoredReading& stored);
  // One insert statement of `rows` at the gate, started by `startBy`: Ok
  // once committed (`ids` filled), else the reason the readings go to the
  // spool (the database marked down on a failed connection); `refused` when
  // the database refused the statement itself.
  Status InsertAtGate(const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                      std::vector<int64_t>& ids, bool& refused);
  // The group commit's statement: `rows` in one insert at the gate.
  void InsertBatch(const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                   std::vector<RowOutcome>& outcomes);

  Store& store_;
  Spool* const spool_;
  const StoredHook onStored_;
  ClockSource& clock_;
  InsertGate gate_;
  GroupCommit batches_;
};

// The spool's onReplayed for readings of `store`: every reading of a
// committed batch is in the table now, also one that an insert with an
// unknown outcome had stored (none of them was counted or evaluated when it
// came), so each is counted as stored and handed to `onStored`.
std::function<void(const std::vector<KeyedReading>& batch, int64_t newlyStored)> ReplayedHook(
    Store& store, StoredHook onStored);
