// Test helpers: a fixture that fails a test which leaves a runtime allocation behind, and the
// allocation-failure sweeps that walk every failure path of an operation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "vyl/Vyl.h"

namespace korvane_test {

// Every test of a fixture derived from this checks that it left no live runtime allocation.
class LeakCheckTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = VylRuntimeGetLiveAllocationCount(); }
    void TearDown() override {
        VylRuntimeSetAllocationFailure(0);
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), baseline_) << "live runtime allocations left behind";
    }
    int64_t baseline_ = 0;
};

namespace detail {

template <class Run>
long sweep(Run &&run, bool persistent, long limit) {
    for (long n = 1; n <= limit; ++n) {
        const int64_t before = VylRuntimeGetLiveAllocationCount();
        if (persistent) {
            VylRuntimeSetAllocationFailurePersistent(n);
        } else {
            VylRuntimeSetAllocationFailure(n);
        }
        bool failed = false;
        auto fired = [&failed]() {
            failed = VylRuntimeAllocationFailureFired();
            VylRuntimeSetAllocationFailure(0);
            return failed;
        };
        run(fired);
        VylRuntimeSetAllocationFailure(0);
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), before)
            << "leak when allocation " << n << (persistent ? " and every later one fail" : " fails");
        if (!failed) return n - 1;
    }
    ADD_FAILURE() << "operation never succeeded within " << limit << " allocations";
    return limit;
}

}  // namespace detail

// Runs `run` with the 1st, 2nd, ... allocation failing, until a run in which the injected failure
// did not happen. `run(fired)` performs the operation, then calls fired() at once: it tells
// whether an allocation failed during the operation and cancels the failure if it is still
// pending, so the run's own checks allocate freely. The run then checks the result (the
// documented failure, or success) and releases what it made. Every run must leave no live
// allocation. Returns the number of allocations the succeeding run made.
template <class Run>
long sweepAllocationFailures(Run &&run, long limit = 200000) {
    return detail::sweep(run, false, limit);
}

// The same walk in persistent mode: in run n the nth allocation and every one after it fail, so
// whatever a failure path allocates on its way out (its error object included) fails too.
template <class Run>
long sweepPersistentAllocationFailures(Run &&run, long limit = 200000) {
    return detail::sweep(run, true, limit);
}

}  // namespace korvane_test
