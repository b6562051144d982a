/*
 * Fills both the list and SameSession first, so that a Clear which reset only one of them would
 * fail.
 */
#include "engine/storage/lock_failure_reason.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(LockFailureReasonTest, ClearEmptiesTheListAndSameSession) {
    TkrLockFailureReason reason;
    reason.Add(u"The requested content could not be granted.");
    reason.SameSession = true;
    reason.Clear();
    EXPECT_EQ(reason.Count(), 0);
    EXPECT_FALSE(reason.SameSession);
}

}  // namespace
}  // namespace kr
