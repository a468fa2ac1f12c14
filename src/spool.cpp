#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "logger.h"
#include "metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using spool_format::kRecordSize;

constexpr char kFileName[] = "readings.spool";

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

// ---- Spool ----

Result<std::unique_ptr<Spool>> Spool::Open(SpoolOptions options) {
  const std::string context = "打开暂存文件失败: ";
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return Status::Error(context + options.dir + ": " + ec.message());
  const std::string path = (std::filesystem::path(options.dir) / kFileName).string();
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (!fd) return Status::FromErrno("open " + path, errno).Wrap(context);
  // A second server on the same file would cut off readings the first one
  // still has to replay.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return Status::Error(context + path + ": 已被另一个进程使用");
    return Status::FromErrno("flock " + path, err).Wrap(context);
  }
  if (!existed) SyncDirectory(options.dir);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return Status::FromErrno("fstat " + path, err).Wrap(context);
  }
  int64_t size = st.st_size;
  const int64_t torn = size % static_cast<int64_t>(kRecordSize);
  if (torn != 0) {
    // The end of a record whose write a crash interrupted: it was never
    // synced, so never answered.
    if (::ftruncate(fd.get(), size - torn) != 0) {
      const int err = errno;
      return Status::FromErrno("ftruncate " + path, err).Wrap(context);
    }
    size -= torn;
    Logger.Printf("暂存文件 %s 末尾有 %d 字节不完整的记录，已截去", path, torn);
  }
  if (!options.syncFile) options.syncFile = ::fdatasync;
  std::unique_ptr<Spool> s(new Spool(std::move(options), path, std::move(fd)));
  {
    MutexLock lock(s->mu_);  // no other thread yet; the analysis wants it held
    s->written_ = s->synced_ = size;
  }
  if (size > 0) {
    Logger.Printf("暂存文件 %s 中有 %d 条上次运行留下的读数，开始补存", path,
          size / static_cast<int64_t>(kRecordSize));
  }
  s->replay_ = std::thread([p = s.get()] { p->ReplayLoop(); });
  return s;
}

Spool::Spool(SpoolOptions options, std::string path, UniqueFd fd)
    : options_(std::move(options)), path_(std::move(path)), fd_(std::move(fd)) {}

Spool::~Spool() { StopReplay(); }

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
    err = AppendRecord(fd_.get(), record, kRecordSize, written_ - base_);
  }
  if (err.ok()) {
    written_ += kRecordSize;
    lostAtWrite = counters_.lost;
    const int64_t mine = written_;
    const uint64_t discards = discards_;
    while (synced_ < mine) {
      if (discards_ != discards) {
        // Another append's sync failed and cut this record off with its own.
        err = lastSyncError_.Wrap("fdatasync 失败，未同步的暂存记录已丢弃: ");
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
      const int rc = options_.syncFile(fd_.get());
      const int syncErr = errno;
      lock.Lock();
      syncing_ = false;
      if (rc == 0) {
        synced_ = std::max(synced_, target);
        work_cv_.Signal();
      } else {
        // Nothing past synced_ is known to be on disk, and a second sync
        // could report success for pages the first one lost: cut it all off.
        (void)::ftruncate(fd_.get(), synced_ - base_);
        written_ = synced_;
        ++discards_;
        err = Status::FromErrno("fdatasync", syncErr);
        lastSyncError_ = err;
        synced_cv_.SignalAll();
        break;
      }
      synced_cv_.SignalAll();
    }
  }

  if (!err.ok()) {
    ++counters_.lost;
    failing_ = true;
    failingFlag_.store(true, std::memory_order_release);
    lock.Unlock();
    Logger.Printf("读数无法暂存，已丢失 - 传感器ID: %d, 值: X=%.3f, Y=%.3f, Z=%.3f, 错误: %v",
          reading.sensorID, store::FromThousandths(reading.x), store::FromThousandths(reading.y), store::FromThousandths(reading.z),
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
  failingFlag_.store(false, std::memory_order_release);
  lock.Unlock();
  if (recovered) {
    Logger.Printf("暂存恢复写入 - 此前 %d 条读数无法暂存而丢失, 暂存队列长度: %d", lostBefore,
          length);
  }
  Logger.Printf("读数已暂存 - 传感器ID: %d, 暂存队列长度: %d", reading.sensorID, length);
  return length;
}

void Spool::NoteStored() {
  if (!failingFlag_.load(std::memory_order_acquire)) return;
  MutexLock lock(mu_);
  failing_ = false;
  failingFlag_.store(false, std::memory_order_release);
}

void Spool::MarkDown(const Status& cause) {
  if (down_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // The replay thread tests down_ under this lock; taking it orders its wake-up.
    MutexLock lock(mu_);
  }
  work_cv_.SignalAll();
  Logger.Printf("数据库连接失败，新读数将直接暂存，直到数据库恢复: %v", cause);
}

void Spool::MarkUp() {
  if (!down_.exchange(false, std::memory_order_acq_rel)) return;
  Logger.Printf("数据库已恢复响应，新读数恢复直接入库");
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
    Status read = ReadAt(fd_.get(), buffer.data(), buffer.size(), offset);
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
      Logger.Printf("暂存文件 %s 中有 %d 条记录已损坏，已跳过", path_, corrupt);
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
        Logger.Printf("补存暂存读数失败，稍后重试 (暂存队列长度: %d): %v", length, stored.status());
        lock.Lock();
      }
      if (!PauseLocked()) break;
      continue;
    }
    failing = false;
    // Only an insert that ran shows that the database answers: a batch of
    // corrupt records alone asked it nothing.
    if (!batch.empty()) {
      MarkUp();
      if (options_.onReplayed) options_.onReplayed(batch, stored.value());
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
    backlogCount += n;
    backlogAlready += n - stored.value();
    if (replayed_ == written_ && synced_ == written_ && !syncing_) {
      // Everything is in the database: start the file afresh. Should this
      // not happen, the file keeps records that a later start replays again,
      // which their keys make harmless.
      if (::ftruncate(fd_.get(), 0) == 0) base_ = written_;
      inBacklog = false;
      const double seconds = std::chrono::duration<double>(Clock::now() - backlogStart).count();
      lock.Unlock();
      Logger.Printf("暂存读数补存完成: %d 条, 其中 %d 条此前已入库, 用时 %.3f 秒", backlogCount,
            backlogAlready, seconds);
      lock.Lock();
    }
  }
}

// ---- Settings ----

Result<SpoolOptions> SpoolOptionsFromEnvironment(
    const std::function<const char*(const char*)>& getenv, SpoolOptions options) {
  if (const char* dir = getenv("VANTREL_SPOOL_DIR"); dir && *dir) options.dir = dir;
  if (const char* max = getenv("VANTREL_SPOOL_MAX_BYTES"); max && *max) {
    const std::string_view text(max);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
      return Status::Error("VANTREL_SPOOL_MAX_BYTES 不是有效的字节数: \"" + std::string(text) +
                           "\"");
    }
    options.maxBytes = value;
  }
  return options;
}
