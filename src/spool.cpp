#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "alarms.h"
#include "logger.h"
#include "metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using spool_format::kRecordSize;

constexpr uint32_t kMagic = 0x31505356;  // "VSP1" in the file's byte order
constexpr char kFileName[] = "readings.spool";
// Handlers allowed into the insert at once: the pool's connection limit, so
// that none of them queues inside the pool, where a hung database would keep
// it for one time-out per connection ahead of it.
constexpr int kDirectInsertLimit = 10;
// The longest a reading waits for its insert to start (for one of those
// places and then for a connection in the pool) before it is spooled.
constexpr auto kInsertSlotWait = std::chrono::seconds(1);

std::unique_ptr<Spool> spool;

void PutLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Thousandths(int64_t v) { return static_cast<double>(v) / store::SCALING_FACTOR; }

// Writes all of `data` at the end of the file; on failure, whatever part of
// it was written is cut off again so that the file ends on a record boundary.
Status AppendRecord(int fd, const uint8_t* data, size_t length, int64_t sizeBefore) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      if (done > 0) (void)::ftruncate(fd, sizeBefore);
      return Status::FromErrno("write", err);
    }
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status ReadAt(int fd, uint8_t* data, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, data + done, length - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("pread", errno);
    if (n == 0) return Status::Error("pread: 暂存文件比预期短");
    done += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// Makes a newly created file's name durable.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- File format ----

namespace spool_format {

uint32_t Crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// magic(4) crc32(4) key(16) sensor(8) x(8) y(8) z(8) stamp(8), little-endian;
// the checksum covers everything after itself.
void Encode(const KeyedReading& r, uint8_t out[kRecordSize]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kMagic >> (8 * i));
  std::copy(r.key.begin(), r.key.end(), out + 8);
  PutLE(out + 24, static_cast<uint64_t>(r.sensorID));
  PutLE(out + 32, static_cast<uint64_t>(r.x));
  PutLE(out + 40, static_cast<uint64_t>(r.y));
  PutLE(out + 48, static_cast<uint64_t>(r.z));
  PutLE(out + 56, static_cast<uint64_t>(r.stampMicros));
  const uint32_t crc = Crc32(out + 8, kRecordSize - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool Decode(const uint8_t in[kRecordSize], KeyedReading& r) {
  uint32_t magic = 0, crc = 0;
  for (int i = 3; i >= 0; --i) {
    magic = magic << 8 | in[i];
    crc = crc << 8 | in[4 + i];
  }
  if (magic != kMagic || crc != Crc32(in + 8, kRecordSize - 8)) return false;
  std::copy(in + 8, in + 24, r.key.begin());
  r.sensorID = static_cast<int64_t>(GetLE(in + 24));
  r.x = static_cast<int64_t>(GetLE(in + 32));
  r.y = static_cast<int64_t>(GetLE(in + 40));
  r.z = static_cast<int64_t>(GetLE(in + 48));
  r.stampMicros = static_cast<int64_t>(GetLE(in + 56));
  return true;
}

}  // namespace spool_format

// ---- Spool ----

Result<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options) {
  const std::string context = "打开暂存文件失败: ";
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return Status::Error(context + options.dir + ": " + ec.message());
  const std::string path = (std::filesystem::path(options.dir) / kFileName).string();
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Status::FromErrno("open " + path, errno).Wrap(context);
  // A second server on the same file would cut off readings the first one
  // still has to replay.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Status::Error(context + path + ": 已被另一个进程使用");
    return Status::FromErrno("flock " + path, err).Wrap(context);
  }
  if (!existed) SyncDirectory(options.dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Status::FromErrno("fstat " + path, err).Wrap(context);
  }
  int64_t size = st.st_size;
  const int64_t torn = size % static_cast<int64_t>(kRecordSize);
  if (torn != 0) {
    // The end of a record whose write a crash interrupted: it was never
    // synced, so never answered.
    if (::ftruncate(fd, size - torn) != 0) {
      const int err = errno;
      ::close(fd);
      return Status::FromErrno("ftruncate " + path, err).Wrap(context);
    }
    size -= torn;
    LogTo(Logger, "暂存文件 %s 末尾有 %d 字节不完整的记录，已截去", path, torn);
  }
  std::unique_ptr<Spool> s(new Spool(std::move(options), path, fd));
  {
    MutexLock lock(s->mu_);  // no other thread yet; the analysis wants it held
    s->written_ = s->synced_ = size;
  }
  if (size > 0) {
    LogTo(Logger, "暂存文件 %s 中有 %d 条上次运行留下的读数，开始补存", path,
          size / static_cast<int64_t>(kRecordSize));
  }
  s->replay_ = std::thread([p = s.get()] { p->ReplayLoop(); });
  return s;
}

Spool::Spool(SpoolOptions options, std::string path, int fd)
    : options_(std::move(options)), path_(std::move(path)), fd_(fd) {}

Spool::~Spool() {
  StopReplay();
  ::close(fd_);
}

void Spool::StopReplay() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_cv_.SignalAll();
  if (replay_.joinable()) replay_.join();
}

Result<int64_t> Spool::Append(const KeyedReading& reading) {
  uint8_t record[kRecordSize];
  spool_format::Encode(reading, record);

  MutexLock lock(mu_);
  Status err;
  int64_t lostAtWrite = 0;
  if (options_.maxBytes > 0 &&
      written_ - base_ + static_cast<int64_t>(kRecordSize) > options_.maxBytes) {
    err = Status::Error("暂存文件已达上限 " + std::to_string(options_.maxBytes) + " 字节");
  } else {
    err = AppendRecord(fd_, record, kRecordSize, written_ - base_);
  }
  if (err.ok()) {
    written_ += kRecordSize;
    lostAtWrite = counters_.lost;
    const int64_t mine = written_;
    const uint64_t discards = discards_;
    while (synced_ < mine) {
      if (discards_ != discards) {
        err = Status::Error("fdatasync 失败，未同步的暂存记录已丢弃");
        break;
      }
      if (syncing_) {
        synced_cv_.Wait(mu_);
        continue;
      }
      // Lead one sync for every record written so far.
      syncing_ = true;
      const int64_t target = written_;
      lock.Unlock();
      const int rc = ::fdatasync(fd_);
      const int syncErr = errno;
      lock.Lock();
      syncing_ = false;
      if (rc == 0) {
        synced_ = std::max(synced_, target);
        work_cv_.Signal();
      } else {
        // Nothing past synced_ is known to be on disk, and a second sync
        // could report success for pages the first one lost: cut it all off.
        (void)::ftruncate(fd_, synced_ - base_);
        written_ = synced_;
        ++discards_;
        err = Status::FromErrno("fdatasync", syncErr);
      }
      synced_cv_.SignalAll();
    }
  }

  if (!err.ok()) {
    ++counters_.lost;
    failing_ = true;
    lock.Unlock();
    LogTo(Logger, "读数无法暂存，已丢失 - 传感器ID: %d, 值: X=%.3f, Y=%.3f, Z=%.3f, 错误: %v",
          reading.sensorID, Thousandths(reading.x), Thousandths(reading.y), Thousandths(reading.z),
          err);
    return err;
  }
  ++counters_.spooled;
  metrics::Server().readingsSpooled.Add();
  const int64_t length = (written_ - replayed_) / static_cast<int64_t>(kRecordSize);
  // Only a record written after a loss shows that the spool takes readings
  // again; one written before it, whose sync ends later, does not. The line
  // counts every loss since the last one.
  const bool recovered = lostAtWrite > lostAtLine_;
  const int64_t lostBefore = counters_.lost - lostAtLine_;
  if (recovered) lostAtLine_ = counters_.lost;
  failing_ = false;
  lock.Unlock();
  if (recovered) {
    LogTo(Logger, "暂存恢复写入 - 此前 %d 条读数无法暂存而丢失, 暂存队列长度: %d", lostBefore,
          length);
  }
  LogTo(Logger, "读数已暂存 - 传感器ID: %d, 暂存队列长度: %d", reading.sensorID, length);
  return length;
}

void Spool::MarkDown(const Status& cause) {
  if (down_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // Waiters test down_ under this lock; taking it orders their wake-up.
    MutexLock lock(mu_);
  }
  gate_cv_.SignalAll();
  work_cv_.SignalAll();
  LogTo(Logger, "数据库连接失败，新读数将直接暂存，直到数据库恢复: %v", cause);
}

void Spool::MarkUp() {
  if (!down_.exchange(false, std::memory_order_acq_rel)) return;
  LogTo(Logger, "数据库已恢复响应，新读数恢复直接入库");
}

bool Spool::EnterInsert(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!down_.load(std::memory_order_acquire) && inserts_ >= kDirectInsertLimit) {
    if (!gate_cv_.WaitUntil(mu_, deadline)) break;
  }
  if (down_.load(std::memory_order_acquire) || inserts_ >= kDirectInsertLimit) return false;
  ++inserts_;
  return true;
}

void Spool::LeaveInsert() {
  {
    MutexLock lock(mu_);
    --inserts_;
  }
  gate_cv_.Signal();
}

SpoolCounters Spool::Counters() const {
  MutexLock lock(mu_);
  SpoolCounters c = counters_;
  c.length = (written_ - replayed_) / static_cast<int64_t>(kRecordSize);
  c.bytes = written_ - base_;
  c.databaseDown = down_.load(std::memory_order_acquire);
  c.failing = failing_;
  return c;
}

bool Spool::PauseLocked() {
  const auto deadline = std::chrono::steady_clock::now() + options_.retryInterval;
  while (!stop_ && work_cv_.WaitUntil(mu_, deadline)) {
  }
  return !stop_;
}

void Spool::ReplayLoop() {
  std::vector<uint8_t> buffer;
  std::vector<KeyedReading> batch;
  bool inBacklog = false;
  Clock::time_point backlogStart;
  int64_t backlogCount = 0, backlogAlready = 0;
  bool failing = false;

  MutexLock lock(mu_);
  while (!stop_) {
    if (synced_ == replayed_) {
      if (!down_.load(std::memory_order_acquire)) {
        while (!stop_ && synced_ <= replayed_ && !down_.load()) work_cv_.Wait(mu_);
        continue;
      }
      // Nothing to replay, but handlers think the database is down: ask it.
      lock.Unlock();
      const Status answer = options_.probe();
      if (answer.ok()) MarkUp();
      lock.Lock();
      if (!answer.ok() && !PauseLocked()) break;
      continue;
    }

    const int64_t from = replayed_;
    const int64_t upto =
        std::min(synced_, from + static_cast<int64_t>(options_.batchSize * kRecordSize));
    const int64_t offset = from - base_;
    lock.Unlock();

    const Clock::time_point attemptStart = Clock::now();
    buffer.resize(static_cast<size_t>(upto - from));
    Status read = ReadAt(fd_, buffer.data(), buffer.size(), offset);
    batch.clear();
    int64_t corrupt = 0;
    if (read.ok()) {
      for (size_t at = 0; at + kRecordSize <= buffer.size(); at += kRecordSize) {
        KeyedReading r;
        if (spool_format::Decode(buffer.data() + at, r)) {
          batch.push_back(r);
        } else {
          ++corrupt;
        }
      }
    }
    if (corrupt > 0) {
      LogTo(Logger, "暂存文件 %s 中有 %d 条记录已损坏，已跳过", path_, corrupt);
    }
    Result<int64_t> stored =
        read.ok() ? (batch.empty() ? Result<int64_t>(int64_t{0}) : options_.insertBatch(batch))
                  : Result<int64_t>(read);

    if (!stored.ok()) {
      lock.Lock();
      const int64_t length = (written_ - replayed_) / static_cast<int64_t>(kRecordSize);
      if (!failing) {
        failing = true;
        lock.Unlock();
        LogTo(Logger, "补存暂存读数失败，稍后重试 (暂存队列长度: %d): %v", length, stored.status());
        lock.Lock();
      }
      if (!PauseLocked()) break;
      continue;
    }
    failing = false;
    MarkUp();
    // Alarms look at replayed readings too: none of them was evaluated when
    // it came (one already stored by an insert whose answer was lost was
    // spooled, not evaluated). Their row ids are not known here.
    const int64_t offsetMicros = DatabaseClockOffset().value_or(0);
    for (const KeyedReading& r : batch) {
      AlarmsOnReadingStored(StoredReading{0, r.sensorID, r.x, r.y, r.z},
                            (r.stampMicros - offsetMicros) / 1000, r.stampMicros);
    }
    if (!inBacklog) {
      // The backlog's time counts from the first replay that worked, not
      // from the failed tries while the database was away.
      inBacklog = true;
      backlogStart = attemptStart;
      backlogCount = backlogAlready = 0;
    }

    lock.Lock();
    replayed_ = upto;
    const int64_t n = static_cast<int64_t>(batch.size());
    counters_.replayed += n;
    counters_.alreadyStored += n - stored.value();
    // Rows this replay inserted; the others were stored before.
    metrics::Server().readingsReplayed.Add(static_cast<uint64_t>(stored.value()));
    metrics::Server().readingsStored.Add(static_cast<uint64_t>(stored.value()));
    backlogCount += n;
    backlogAlready += n - stored.value();
    if (replayed_ == written_ && synced_ == written_ && !syncing_) {
      // Everything is in the database: start the file afresh. Should this
      // not happen, the file keeps records that a later start replays again,
      // which their keys make harmless.
      if (::ftruncate(fd_, 0) == 0) base_ = written_;
      inBacklog = false;
      const double seconds = std::chrono::duration<double>(Clock::now() - backlogStart).count();
      lock.Unlock();
      LogTo(Logger, "暂存读数补存完成: %d 条, 其中 %d 条此前已入库, 用时 %.3f 秒", backlogCount,
            backlogAlready, seconds);
      lock.Lock();
    }
  }
}

// ---- The process-wide spool ----

ReceiptKey NewReceiptKey() {
  static const std::array<uint8_t, 8> instance = [] {
    std::array<uint8_t, 8> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < bytes.size()) {
      // No random source: the start time and the process id still differ
      // between starts.
      PutLE(bytes.data(),
            static_cast<uint64_t>(SystemMicros()) ^ (static_cast<uint64_t>(::getpid()) << 48));
    }
    return bytes;
  }();
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  ReceiptKey key{};
  std::copy(instance.begin(), instance.end(), key.begin());
  for (int i = 0; i < 8; ++i) key[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
  return key;
}

Status InitSpool() {
  SpoolOptions options;
  if (const char* dir = std::getenv("VANTREL_SPOOL_DIR"); dir && *dir) options.dir = dir;
  if (const char* max = std::getenv("VANTREL_SPOOL_MAX_BYTES"); max && *max) {
    const std::string_view text(max);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
      return Status::Error("VANTREL_SPOOL_MAX_BYTES 不是有效的字节数: \"" + std::string(text) +
                           "\"");
    }
    options.maxBytes = value;
  }
  Result<std::unique_ptr<Spool>> opened = Spool::Open(std::move(options));
  if (!opened.ok()) return opened.status();
  spool = std::move(opened.value());
  return Status::Ok();
}

std::optional<StoredReading> StoreReading(int64_t sensorID, double x, double y, double z) {
  const int64_t receivedAt = SystemMicros();
  KeyedReading r;
  r.sensorID = sensorID;
  int64_t* const fields[] = {&r.x, &r.y, &r.z};
  const double values[] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> t = store::ToThousandths(values[i]);
    if (!t.ok()) {
      // No database will ever take it; the chunk is in the TCP data log.
      LogTo(Logger, "保存传感器数据失败: %v", t.status());
      return std::nullopt;
    }
    *fields[i] = t.value();
  }
  r.key = NewReceiptKey();

  Spool* const s = spool.get();
  Status err;
  StoredReading stored;
  if (s == nullptr) {
    err = InsertReading(r, nullptr, nullptr, &stored);
    if (!err.ok()) {
      metrics::Server().storeFailures.Add();
      LogTo(Logger, "保存传感器数据失败: %v", err);
      return std::nullopt;
    }
    return stored;
  }
  // The insert starts within kInsertSlotWait of the reading's arrival, or
  // the reading goes to the spool: waiting for a place at the gate or in
  // the pool is a busy server, not a failed database, so nothing is marked
  // down for it.
  const auto startBy = std::chrono::steady_clock::now() + kInsertSlotWait;
  if (!s->EnterInsert(kInsertSlotWait)) {
    err = Status::Error(s->down() ? "数据库暂不可用，读数转入暂存"
                                  : "等待数据库连接超时，读数转入暂存");
  } else {
    bool connectionFailed = false;
    bool waitTimedOut = false;
    err = InsertReading(r, &s->downFlag(), &connectionFailed, &stored, startBy, &waitTimedOut);
    if (waitTimedOut) err = Status::Error("等待数据库连接超时，读数转入暂存");
    // Marked down before the place is given back, so that no waiter takes
    // it for another wait on a database that does not answer.
    if (!err.ok() && connectionFailed) s->MarkDown(err);
    s->LeaveInsert();
  }
  if (err.ok()) return stored;
  metrics::Server().storeFailures.Add();
  LogTo(Logger, "保存传感器数据失败: %v", err);
  r.stampMicros = receivedAt + DatabaseClockOffset().value_or(0);
  (void)s->Append(r);
  return std::nullopt;
}

void StopSpoolReplay() {
  if (Spool* const s = spool.get()) s->StopReplay();
}

std::optional<SpoolCounters> GetSpoolCounters() {
  Spool* const s = spool.get();
  if (!s) return std::nullopt;
  return s->Counters();
}
