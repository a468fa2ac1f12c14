#include "ingest.h"

#include <algorithm>
#include <utility>

#include "db.h"
#include "logger.h"
#include "metrics.h"
#include "receipt_key.h"
#include "spool.h"

namespace {

// The longest a reading waits for its insert to start (for a place at the
// gate and then for a connection in the pool) before it is spooled.
constexpr auto kInsertSlotWait = std::chrono::seconds(1);

int64_t MillisSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t MicrosSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

// ---- InsertGate ----

bool InsertGate::Enter(std::chrono::milliseconds timeout, const std::atomic<bool>& down) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!down.load(std::memory_order_acquire) && inside_ >= limit_) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  if (down.load(std::memory_order_acquire) || inside_ >= limit_) return false;
  ++inside_;
  return true;
}

void InsertGate::Leave() {
  {
    MutexLock lock(mu_);
    --inside_;
  }
  cv_.Signal();
}

void InsertGate::WakeAll() {
  {
    // Waiters test `down` under this lock; taking it orders their wake-up.
    MutexLock lock(mu_);
  }
  cv_.SignalAll();
}

// ---- Ingest ----

Ingest::Ingest(Store& store, Spool* spool, StoredHook onStored, ClockSource& clock)
    : store_(store),
      spool_(spool),
      onStored_(std::move(onStored)),
      clock_(clock),
      gate_(store.pool().GetStats().maxOpen),
      batches_(
          [this](const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                 std::vector<RowOutcome>& outcomes) { InsertBatch(rows, startBy, outcomes); },
          kStatementsAtOnce, kRowsPerStatement, spool ? &spool->downFlag() : nullptr) {}

Status Ingest::InsertAtGate(const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                            std::vector<int64_t>& ids, bool& refused) {
  refused = false;
  // The insert starts by `startBy`, or the readings go to the spool: waiting
  // for a place at the gate or in the pool is a busy server, not a failed
  // database, so nothing is marked down for it.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      startBy - std::chrono::steady_clock::now());
  if (!gate_.Enter(std::max(wait, std::chrono::milliseconds(0)), spool_->downFlag())) {
    return Status::Error(spool_->down() ? "数据库暂不可用，读数转入暂存"
                                        : "等待数据库连接超时，读数转入暂存");
  }
  bool connectionFailed = false;
  bool waitTimedOut = false;
  metrics::Server().insertStatements.Add();
  Status err = store_.InsertReadings(rows, &spool_->downFlag(), &connectionFailed, &ids, startBy,
                                     &waitTimedOut);
  if (waitTimedOut) err = Status::Error("等待数据库连接超时，读数转入暂存");
  // Marked down before the place is given back, so that no waiter takes it
  // for another wait on a database that does not answer.
  if (!err.ok() && connectionFailed) {
    spool_->MarkDown(err);
    gate_.WakeAll();
    batches_.WakeAll();
  }
  gate_.Leave();
  refused = !err.ok() && !connectionFailed && !waitTimedOut;
  return err;
}

void Ingest::InsertBatch(const GroupCommit::Rows& rows, GroupCommit::TimePoint startBy,
                         std::vector<RowOutcome>& outcomes) {
  std::vector<int64_t> ids;
  bool refused = false;
  const Status err = InsertAtGate(rows, startBy, ids, refused);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (err.ok()) {
      outcomes[i] = RowOutcome{RowOutcome::Kind::kStored, ids[i], Status::Ok()};
    } else if (refused && rows.size() > 1) {
      // Refused by the database as a whole: one bad reading fails every row
      // of a multi-row insert. Each reading tries again by itself and keeps
      // its own outcome.
      outcomes[i] = RowOutcome{RowOutcome::Kind::kAlone, 0, err};
    } else {
      outcomes[i] = RowOutcome{RowOutcome::Kind::kFailed, 0, err};
    }
  }
}

Status Ingest::InsertGrouped(const KeyedReading& r, StoredReading& stored) {
  const RowOutcome o = batches_.Submit(r, std::chrono::steady_clock::now() + kInsertSlotWait);
  switch (o.kind) {
    case RowOutcome::Kind::kStored:
      stored = StoredReading{o.id, r.sensorID, r.x, r.y, r.z};
      return Status::Ok();
    case RowOutcome::Kind::kAlone:
      return InsertDirect(r, stored);
    case RowOutcome::Kind::kWaitTimedOut:
      return Status::Error("等待数据库连接超时，读数转入暂存");
    case RowOutcome::Kind::kDatabaseDown:
      return Status::Error("数据库暂不可用，读数转入暂存");
    case RowOutcome::Kind::kFailed:
      break;
  }
  return o.status;
}

Status Ingest::InsertDirect(const KeyedReading& r, StoredReading& stored) {
  std::vector<int64_t> ids;
  bool refused = false;
  Status err = InsertAtGate({&r}, std::chrono::steady_clock::now() + kInsertSlotWait, ids, refused);
  if (err.ok()) stored = StoredReading{ids.front(), r.sensorID, r.x, r.y, r.z};
  return err;
}

std::optional<StoredReading> Ingest::Save(int64_t sensorID, double x, double y, double z) {
  const std::chrono::steady_clock::time_point receivedSteady = clock_.Steady();
  const std::chrono::system_clock::time_point received = clock_.Now();
  KeyedReading r;
  r.sensorID = sensorID;
  int64_t* const fields[] = {&r.x, &r.y, &r.z};
  const double values[] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> t = store::ToThousandths(values[i]);
    if (!t.ok()) {
      // No database will ever take it; the chunk is in the TCP data log.
      Logger.Printf("保存传感器数据失败: %v", t.status());
      return std::nullopt;
    }
    *fields[i] = t.value();
  }
  r.key = NewReceiptKey();

  StoredReading stored;
  const Status err =
      spool_ ? InsertGrouped(r, stored)
             : store_.InsertReading(r, nullptr, nullptr, &stored, std::nullopt, nullptr);
  if (err.ok()) {
    if (spool_) spool_->NoteStored();
    metrics::Server().readingsStored.Add();
    if (onStored_) onStored_(stored, MillisSinceEpoch(received), 0);
    return stored;
  }
  metrics::Server().storeFailures.Add();
  Logger.Printf("保存传感器数据失败: %v", err);
  if (!spool_) return std::nullopt;
  // The moment of receipt on the database's clock, counted on the monotonic
  // clock from its last reading: a step of the system clock moves nothing.
  r.stampMicros = store_.DatabaseMicrosAt(receivedSteady)
                      .value_or(MicrosSinceEpoch(received) + store_.ClockOffset().value_or(0));
  (void)spool_->Append(r);
  return std::nullopt;
}

std::function<void(const std::vector<KeyedReading>& batch, int64_t newlyStored)> ReplayedHook(
    Store& store, StoredHook onStored) {
  return [&store, onStored = std::move(onStored)](const std::vector<KeyedReading>& batch,
                                                  int64_t /*newlyStored*/) {
    metrics::Server().readingsStored.Add(batch.size());
    if (!onStored) return;
    // Their row ids are not known here; the moment of receipt on the
    // system's clock is the stamp less the database clock's offset.
    const int64_t offsetMicros = store.ClockOffset().value_or(0);
    for (const KeyedReading& r : batch) {
      onStored(StoredReading{0, r.sensorID, r.x, r.y, r.z}, (r.stampMicros - offsetMicros) / 1000,
               r.stampMicros);
    }
  };
}
