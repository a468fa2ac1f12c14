/*
 * Drives HeapTrimPlan through tables of looks on made-up time points, so minutes of waiting are
 * tested without sleeping. Each case starts a fresh plan, whose state then carries from look to
 * look.
 */
#include "heap_trim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using heap::HeapTrimPlan;
using std::chrono::seconds;

// One look of the trimming thread: at second `at`, `closed` connections have
// closed so far; `due` is whether a trim is due (and then done).
struct Look {
  int at;
  // A running total, so a pause shows as an equal value in two looks, as 19000 at seconds 3 and 4.
  uint64_t closed;
  bool due;
};

TEST(HeapTrimPlan, TrimsOnceABurstOfClosesHasPausedAndNeverTwiceWithinTheGap) {
  struct Case {
    std::string name;
    std::vector<Look> looks;
  };
  // Trimmed at 2, the plan refuses at 11 and agrees at 12. The longest wait runs from the first
  // new close, not the trim: 32 + 30 = 62, so 61 is refused.
  const std::vector<Case> cases = {
      {"nothing closed: never", {{1, 0, false}, {2, 0, false}, {60, 0, false}}},
      {"a burst, then a pause of a second",
       {{1, 500, false}, {2, 9000, false}, {3, 19000, false}, {4, 19000, true}, {5, 19000, false}}},
      {"one close is enough", {{1, 1, false}, {2, 1, true}}},
      {"closes again within the gap wait for it",
       {{1, 10, false}, {2, 10, true}, {3, 20, false}, {4, 20, false}, {11, 20, false}, {12, 20, true}}},
      {"closes that never pause are trimmed after the longest wait",
       {{1, 1, false}, {2, 2, false}, {10, 3, false}, {30, 4, false}, {31, 5, true}, {32, 6, false}}},
      {"a trim resets the longest wait",
       {{1, 1, false}, {31, 2, true}, {32, 3, false}, {41, 4, false}, {61, 5, false}, {62, 6, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeapTrimPlan plan;
    const HeapTrimPlan::Clock::time_point start{};
    for (const Look& look : c.looks) {
      SCOPED_TRACE("second " + std::to_string(look.at));
      const auto now = start + seconds(look.at);
      const bool due = plan.Due(look.closed, now);
      EXPECT_EQ(due, look.due);
      // Follows the plan's own answer, not the expected one.
      if (due) plan.Trimmed(look.closed, now);
    }
  }
}

}  // namespace
