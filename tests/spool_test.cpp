// The spool without a database: the record format, durable appends shared by
// many writers, replay in order with removal only after a commit, what an
// earlier run left behind (a torn last record included), the size limit, a
// failed sync, corrupt records, and the clock readings the replay stamps rows
// with.
#include "receipt_key.h"
#include "spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// mkdtemp replaces the X's in the array it is given, so the template has to be writable. The
// result points into that array and is copied into the returned string before the array goes away.
std::string TempDir() {
  char tmpl[] = "/tmp/vantrel-spool-test.XXXXXX";
  const char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "";
}

// The values follow from n but differ from each other, so swapped fields would show: Reading(3)
// has x 3000, y -3 and z 7. The key is new on every call, so two readings with the same n still
// count as different ones.
KeyedReading Reading(int64_t n) {
  KeyedReading r;
  r.sensorID = n;
  r.x = n * 1000;
  r.y = -n;
  r.z = 7;
  r.key = NewReceiptKey();
  r.stampMicros = 1'700'000'000'000'000 + n;
  return r;
}

bool SameReading(const KeyedReading& a, const KeyedReading& b) {
  return a.sensorID == b.sensorID && a.x == b.x && a.y == b.y && a.z == b.z && a.key == b.key &&
         a.stampMicros == b.stampMicros;
}

// A database stand-in: takes batches while `accept` is set, remembers every
// reading it took by key, and counts keys it had already seen.
struct FakeDatabase {
  std::mutex mu;
  // The flag and the counters are atomic because the spool's callbacks use them while the test
  // thread sets or polls them without taking mu.
  std::atomic<bool> accept{true};
  std::vector<KeyedReading> stored;  // guarded by mu, in the order taken
  std::set<ReceiptKey> keys;         // guarded by mu
  std::atomic<int> batches{0};
  std::atomic<int> refused{0};
  std::atomic<int> probes{0};

  // The callbacks hold a pointer to this object, so it must outlive the spool. The tests declare
  // the database first, and locals are destroyed in reverse order.
  SpoolOptions Options(const std::string& dir) {
    SpoolOptions o;
    o.dir = dir;
    // A batch of 7 does not divide 20 evenly, so the replay test also covers a last, shorter
    // batch. The short retry interval keeps the tests quick.
    o.batchSize = 7;
    o.retryInterval = 20ms;
    o.insertBatch = [this](const std::vector<KeyedReading>& batch) -> Result<int64_t> {
      if (!accept) {
        ++refused;
        return Status::Error("Table 'vantrel_db.sensor_data' doesn't exist");
      }
      std::lock_guard lock(mu);
      ++batches;
      int64_t fresh = 0;
      for (const KeyedReading& r : batch) {
        // insert reports false for a key seen before. Such a reading is not stored again, and the
        // returned number covers new rows only, from which the spool can tell how many were
        // already there.
        if (keys.insert(r.key).second) {
          stored.push_back(r);
          ++fresh;
        }
      }
      return fresh;
    };
    o.probe = [this]() -> Status {
      ++probes;
      return accept ? Status::Ok() : Status::Error("Can't connect to server");
    };
    return o;
  }
  // Takes mu because a batch may be arriving while a test polls the count.
  size_t count() {
    std::lock_guard lock(mu);
    return stored.size();
  }
};

// Each test gets a folder of its own, removed afterwards (the test's spools
// are closed by then).
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// A failed open is recorded as a test failure and gives a null pointer, so callers check for null
// before they use the spool.
std::unique_ptr<Spool> OpenSpool(SpoolOptions options) {
  Result<std::unique_ptr<Spool>> s = Spool::Open(std::move(options));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(s.value()) : nullptr;
}

// The overload with an error code does not throw, so a size that cannot be read comes back as -1
// and the function can be polled.
int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// The cases use the ends of the 64-bit range and negative stamps, where a lost sign or a cut-off
// byte would show.
TEST(SpoolFormatTest, RecordsRoundTripAndDamageIsFound) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const KeyedReading cases[] = {
      Reading(0),
      {kMin, kMin, kMax, 0, NewReceiptKey(), -1},
      {kMax, -1, 1, kMin, ReceiptKey{}, kMax},
  };
  for (const KeyedReading& r : cases) {
    SCOPED_TRACE(r.sensorID);
    uint8_t record[spool_format::kRecordSize];
    spool_format::Encode(r, record);
    KeyedReading back;
    ASSERT_TRUE(spool_format::Decode(record, back));
    EXPECT_TRUE(SameReading(r, back));
    // One bit is flipped at the first byte, at the last one and at places between. Each round
    // starts from a fresh copy, so the decoder faces exactly one wrong bit.
    for (size_t at : {size_t{0}, size_t{5}, size_t{8}, size_t{30}, spool_format::kRecordSize - 1}) {
      SCOPED_TRACE(at);
      uint8_t damaged[spool_format::kRecordSize];
      std::copy(record, record + sizeof record, damaged);
      damaged[at] ^= 0x10;
      EXPECT_FALSE(spool_format::Decode(damaged, back));
    }
  }
  // A block of zeros must not pass for a record.
  const uint8_t zeros[spool_format::kRecordSize] = {};
  KeyedReading back;
  EXPECT_FALSE(spool_format::Decode(zeros, back));
  // The standard CRC-32 check value.
  const std::string check = "123456789";
  EXPECT_EQ(spool_format::Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
}

TEST_F(SpoolTest, ReceiptKeysShareTheProcessPrefixAndGrow) {
  const ReceiptKey a = NewReceiptKey();
  const ReceiptKey b = NewReceiptKey();
  // The first 8 bytes are common to all keys of this process, so the order of two keys is decided
  // by the bytes after them.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
  EXPECT_LT(a, b);  // big-endian counter: byte order is numeric order
}

TEST_F(SpoolTest, ReplaysOldestFirstAndEmptiesTheFileOnlyAfterCommit) {
  FakeDatabase database;
  database.accept = false;
  auto spool = OpenSpool(database.Options(dir_));
  ASSERT_NE(spool, nullptr);
  std::vector<KeyedReading> sent;
  for (int i = 1; i <= 20; ++i) {
    sent.push_back(Reading(i));
    Result<int64_t> length = spool->Append(sent.back());
    ASSERT_TRUE(length.ok()) << length.status().message();
    // Append returns the length of the queue. While the database refuses, nothing leaves it, so
    // the i-th append reports i.
    EXPECT_EQ(length.value(), i);
  }
  // Refused batches leave every record where it was.
  ASSERT_TRUE(WaitUntil([&] { return database.refused >= 3; }, 5s));
  // Waiting for three refusals shows that repeated failures remove nothing: all 20 records, 20 *
  // 64 = 1280 bytes, are still in the file.
  EXPECT_EQ(spool->Counters().length, 20);
  EXPECT_EQ(FileSize(spool->path()), 20 * int64_t(spool_format::kRecordSize));

  database.accept = true;
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().length == 0; }, 5s));
  ASSERT_EQ(database.count(), sent.size());
  // stored is read without mu: the queue is empty, so no further batch is on its way.
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(SameReading(sent[i], database.stored[i]));
  // 20 readings go out as 7, 7 and 6.
  EXPECT_EQ(database.batches, 3);  // batches of 7
  // The file's size is polled separately, so the test does not assume that the file is already
  // empty when the length reaches 0.
  EXPECT_TRUE(WaitUntil([&] { return FileSize(spool->path()) == 0; }, 5s));
  const SpoolCounters c = spool->Counters();
  EXPECT_EQ(c.spooled, 20);
  EXPECT_EQ(c.replayed, 20);
  EXPECT_EQ(c.alreadyStored, 0);
  EXPECT_EQ(c.lost, 0);

  // Appends after the file was emptied land at its start and replay too.
  ASSERT_TRUE(spool->Append(Reading(21)).ok());
  ASSERT_TRUE(WaitUntil([&] { return database.count() == 21; }, 5s));
}

TEST_F(SpoolTest, AStartReplaysWhatAnEarlierRunLeftAndCutsATornRecord) {
  std::vector<KeyedReading> sent;
  std::string path;
  {
    // The inner block ends the first run. Its spool must be closed before the file is altered and
    // the folder opened again, because a folder in use is refused.
    FakeDatabase down;
    down.accept = false;
    auto spool = OpenSpool(down.Options(dir_));
    ASSERT_NE(spool, nullptr);
    path = spool->path();
    for (int i = 1; i <= 3; ++i) {
      sent.push_back(Reading(i));
      ASSERT_TRUE(spool->Append(sent.back()).ok());
    }
  }
  {
    // A crash in the middle of the next write.
    std::ofstream tail(path, std::ios::binary | std::ios::app);
    // Eight bytes are too few for a record of 64, so this is an incomplete tail.
    tail.write("VSP1torn", 8);
  }
  // Three whole records and the torn piece: 3 * 64 + 8 = 200 bytes.
  ASSERT_EQ(FileSize(path), 3 * 64 + 8);

  FakeDatabase up;
  // Of the three, the first had already been stored before the crash.
  up.keys.insert(sent[0].key);
  auto spool = OpenSpool(up.Options(dir_));
  ASSERT_NE(spool, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().length == 0; }, 5s));
  // Three records are replayed but the first key is already known, so just the second and third
  // are stored, in their old order. replayed counts all three, alreadyStored the one that was
  // skipped.
  ASSERT_EQ(up.count(), 2u);
  EXPECT_TRUE(SameReading(up.stored[0], sent[1]));
  EXPECT_TRUE(SameReading(up.stored[1], sent[2]));
  const SpoolCounters c = spool->Counters();
  EXPECT_EQ(c.replayed, 3);
  EXPECT_EQ(c.alreadyStored, 1);
}

// The database accepts from the start, so appends and replay run at the same time.
TEST_F(SpoolTest, ConcurrentWritersAreEachDurableAndReplayedOnce) {
  FakeDatabase database;
  auto spool = OpenSpool(database.Options(dir_));
  ASSERT_NE(spool, nullptr);
  constexpr int kThreads = 16, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each reading gets its own number, thread 1 starting at 200 and thread 2 at 400. Failures
        // are counted here and checked once the threads have ended.
        if (!spool->Append(Reading(t * kEach + i)).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().length == 0; }, 10s));
  EXPECT_EQ(database.count(), size_t{kThreads * kEach});
  std::set<int64_t> sensors;
  for (const KeyedReading& r : database.stored) sensors.insert(r.sensorID);
  // 3200 rows with 3200 different sensor IDs mean that none was lost and none stored twice.
  EXPECT_EQ(sensors.size(), size_t{kThreads * kEach});
}

TEST_F(SpoolTest, AFullSpoolLosesTheReadingAndRecoversOnceDrained) {
  FakeDatabase database;
  database.accept = false;
  SpoolOptions options = database.Options(dir_);
  // Room for two records, 128 bytes. A third would need 192, so it is refused and counted as lost,
  // and the file keeps its size.
  options.maxBytes = 2 * spool_format::kRecordSize;
  auto spool = OpenSpool(options);
  ASSERT_NE(spool, nullptr);
  ASSERT_TRUE(spool->Append(Reading(1)).ok());
  ASSERT_TRUE(spool->Append(Reading(2)).ok());
  Result<int64_t> full = spool->Append(Reading(3));
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.status().message().find("上限"), std::string::npos) << full.status().message();
  EXPECT_EQ(spool->Counters().lost, 1);
  EXPECT_EQ(FileSize(spool->path()), 128);

  database.accept = true;
  // Waits for the file itself to be empty, so that there is room again before the next append.
  ASSERT_TRUE(WaitUntil([&] { return FileSize(spool->path()) == 0; }, 5s));
  EXPECT_TRUE(spool->Append(Reading(4)).ok());
  ASSERT_TRUE(WaitUntil([&] { return database.count() == 3; }, 5s));
  std::vector<int64_t> got;
  for (const KeyedReading& r : database.stored) got.push_back(r.sensorID);
  // Reading 3 was refused for good: it is not tried again after the spool has drained.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 4}));
}

TEST_F(SpoolTest, ASecondOpenOfTheSameFolderIsRefused) {
  FakeDatabase database;
  auto first = OpenSpool(database.Options(dir_));
  ASSERT_NE(first, nullptr);
  // The first spool is still open here. The refusal holds although both opens come from the same
  // process.
  Result<std::unique_ptr<Spool>> second = Spool::Open(database.Options(dir_));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.status().message().find("另一个进程"), std::string::npos)
      << second.status().message();
}

TEST_F(SpoolTest, DownLastsUntilAProbeGetsAnAnswer) {
  FakeDatabase database;
  database.accept = false;
  auto spool = OpenSpool(database.Options(dir_));
  ASSERT_NE(spool, nullptr);
  // The state is set from outside, as after a failed query, without any reading in the spool.
  spool->MarkDown(Status::Error("Lost connection to server during query"));
  EXPECT_TRUE(spool->Counters().databaseDown);

  // With an empty spool the replay thread asks the database until it answers.
  ASSERT_TRUE(WaitUntil([&] { return database.probes >= 2; }, 5s));
  // At least two probes have been refused by now, and neither of them ended the down state.
  EXPECT_TRUE(spool->down());
  database.accept = true;
  ASSERT_TRUE(WaitUntil([&] { return !spool->down(); }, 5s));
}

// A fraction has one to six digits and is filled up on the right, so ".5" means 500000
// microseconds. Times before 1970 are negative: one second earlier gives -1000000.
TEST(ClockReadingTest, TextsAndMicrosecondsBothWays) {
  struct Case {
    const char* text;
    std::optional<int64_t> micros;
  };
  const Case cases[] = {
      {"1970-01-01 00:00:00", 0},
      {"1970-01-01 00:00:00.000001", 1},
      {"2026-12-20 15:04:05.123456", 1'797'779'045'123'456},
      {"2026-12-20 15:04:05.5", 1'797'779'045'500'000},
      {"1969-12-31 23:59:59", -1'000'000},
      {"2024-02-29 12:00:00", 1'709'208'000'000'000},
      {"2026-12-20 15:04:05.", std::nullopt},
      {"2026-12-20 15:04:05.1234567", std::nullopt},
      {"2026-12-20T15:04:05", std::nullopt},
      {"2026-13-20 15:04:05", std::nullopt},
      {"2026-12-20 24:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store::ParseClockReading(c.text), c.micros);
  }
  const DateTime d = store::ClockReadingFromMicros(1'797'779'045'123'456);
  EXPECT_EQ(d, MakeDateTime(2026, 12, 20, 15, 4, 5, 123'456'000));
  // One microsecond before 1970 belongs to the previous second: 23:59:59 with 999999 microseconds,
  // which is 999999000 nanoseconds. Plain division towards zero would give second 0 and a negative
  // fraction.
  EXPECT_EQ(store::ClockReadingFromMicros(-1), MakeDateTime(1969, 12, 31, 23, 59, 59, 999'999'000));
}

// Each reading adds a group of six placeholders, so three readings make 18. The exact ending shows
// that the groups are separated by commas with none left over at the end.
TEST(ClockReadingTest, ReplayStatementHasOneRowOfPlaceholdersPerReading) {
  EXPECT_EQ(store::SpooledInsertText(1),
            "INSERT IGNORE INTO sensor_data (sensor_id, x_value, y_value, z_value, timestamp, "
            "receipt_key) VALUES (?, ?, ?, ?, ?, ?)");
  const std::string three = store::SpooledInsertText(3);
  EXPECT_EQ(std::count(three.begin(), three.end(), '?'), 18);
  EXPECT_TRUE(three.ends_with("(?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?), (?, ?, ?, ?, ?, ?)"));
}

}  // namespace

namespace {

// Behaves like a failing fdatasync: it returns -1 and leaves the reason in errno, where the spool
// finds the text for its message.
int FailingSync(int) {
  errno = EIO;
  return -1;
}

}  // namespace

// A failed fdatasync loses the records it should have made durable; the
// append says so with the system's reason.
TEST_F(SpoolTest, AFailedSyncReportsItsReason) {
  FakeDatabase database;
  database.accept = false;
  SpoolOptions options = database.Options(dir_);
  options.syncFile = FailingSync;
  auto spool = OpenSpool(std::move(options));
  ASSERT_NE(spool, nullptr);
  Result<int64_t> appended = spool->Append(Reading(1));
  ASSERT_FALSE(appended.ok());
  EXPECT_NE(appended.status().message().find("fdatasync"), std::string::npos)
      << appended.status().message();
  EXPECT_NE(appended.status().message().find(strerror(EIO)), std::string::npos)
      << appended.status().message();
  // The record whose sync failed is taken out of the file again. Otherwise a reading reported as
  // lost could still be replayed later.
  EXPECT_EQ(FileSize(spool->path()), 0);
  EXPECT_EQ(spool->Counters().lost, 1);
  EXPECT_TRUE(spool->Counters().failing);
}

// Replaying records that all turned out corrupt inserts nothing, so it is no
// sign that the database answers: "down" stays until a probe gets an answer.
TEST_F(SpoolTest, ABatchOfCorruptRecordsLeavesTheDatabaseDown) {
  FakeDatabase database;
  database.accept = false;
  SpoolOptions options = database.Options(dir_);
  // The long interval leaves time to append a record and damage it before the replay thread wakes
  // up again.
  options.retryInterval = 1s;
  auto spool = OpenSpool(std::move(options));
  ASSERT_NE(spool, nullptr);
  spool->MarkDown(Status::Error("Lost connection to server during query"));
  // The replay thread has asked once and now pauses for its interval.
  ASSERT_TRUE(WaitUntil([&] { return database.probes >= 1; }, 5s));
  ASSERT_TRUE(spool->Append(Reading(1)).ok());
  {
    // Damage the record on disk before the pause ends.
    const int fd = ::open(spool->path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Offset 24 lies inside the first record of 64 bytes, so its checksum no longer matches while
    // the file keeps its size.
    ASSERT_EQ(::pwrite(fd, junk, sizeof junk, 24), static_cast<ssize_t>(sizeof junk));
    ::close(fd);
  }
  // The length reaches 0 although nothing was inserted, because a corrupt record is dropped from
  // the queue.
  ASSERT_TRUE(WaitUntil([&] { return spool->Counters().length == 0; }, 5s));
  EXPECT_EQ(database.count(), 0u);
  // The database still refuses probes here, so an emptied queue is the one thing that could have
  // cleared the state, and it must not.
  EXPECT_TRUE(spool->down());
  EXPECT_TRUE(spool->Counters().databaseDown);
  // Only an answer brings it back.
  database.accept = true;
  ASSERT_TRUE(WaitUntil([&] { return !spool->down(); }, 5s));
}
