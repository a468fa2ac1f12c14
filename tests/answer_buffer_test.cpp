#include "answer_buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "json.h"

namespace {

// No more than an empty text holds by itself.
constexpr size_t kNothing = 64;

TEST(AnswerBuffer, OneBufferPerThreadKeptUpToItsLimit) {
  std::thread([] {
    EXPECT_LT(KeptAnswerCapacity(), kNothing);
    std::string body = TakeAnswerBuffer();
    body.reserve(100 << 10);
    body = "answer";
    const char* memory = body.data();
    KeepAnswerBuffer(std::move(body));
    EXPECT_GE(KeptAnswerCapacity(), size_t{100 << 10});

    // Taken again: the same memory, empty.
    std::string next = TakeAnswerBuffer();
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.data(), memory);
    EXPECT_LT(KeptAnswerCapacity(), kNothing);  // taken: nothing kept meanwhile

    // Other threads keep their own.
    std::thread([] { EXPECT_LT(KeptAnswerCapacity(), kNothing); }).join();

    KeepAnswerBuffer(std::move(next));
    // A smaller body does not take the place of the larger buffer; one past
    // the limit is not kept at all.
    std::string small(100, 'x');
    KeepAnswerBuffer(std::move(small));
    EXPECT_GE(KeptAnswerCapacity(), size_t{100 << 10});
    std::string huge(kMaxKeptAnswerBuffer + 1, 'x');
    KeepAnswerBuffer(std::move(huge));
    EXPECT_LE(KeptAnswerCapacity(), kMaxKeptAnswerBuffer);
    EXPECT_GE(KeptAnswerCapacity(), size_t{100 << 10});
  }).join();
}

TEST(AnswerBuffer, ReadingBodiesAreBuiltInTheKeptMemory) {
  std::thread([] {
    std::vector<SensorData> rows(500);
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].ID = static_cast<int64_t>(1000000 + i);
      rows[i].SensorID = 3;
      rows[i].X = -1.5;
      rows[i].Y = 0.123;
      rows[i].Z = static_cast<double>(i);
    }
    Result<std::string> first = EncodeSensorDataJSON(rows);
    ASSERT_TRUE(first.ok());
    const std::string expected = first.value();
    const char* memory = first->data();
    KeepAnswerBuffer(std::move(first.value()));
    Result<std::string> second = EncodeSensorDataJSON(rows);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->data(), memory);
    EXPECT_EQ(second.value(), expected);
    EXPECT_LE(second->capacity(), kMaxKeptAnswerBuffer + 4);
  }).join();
}

}  // namespace
