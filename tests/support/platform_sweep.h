// The platform-call sweep: walks every failure path of an operation's registry and hub calls as
// the allocation sweep walks its allocations, and checks that each run leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "qel/QelProviderTestControls.h"
#include "vyl/Vyl.h"

namespace korvane_test {

// The status the sweeps make a failing platform call return (in the kernel's return-code space).
inline constexpr QelReturn PlatformFault = static_cast<QelReturn>(0xE00002D5);

// Runs `run` with the 1st, 2nd, ... client call of the registry and the hub failing with
// `status` (the releasing calls excepted: the library cannot act on their failure), until a run
// in which no call failed. `run(failed)` performs the operation, then calls failed() at once: it
// cancels the control and returns the kind of the call that failed (kQelCallAny for none), so
// the run's own checks call the platform freely. The run then checks the outcome and releases
// what it made. Every run must leave no live runtime allocation and no live registry handle.
// Returns the number of calls the succeeding run made.
template <class Run>
long sweepPlatformCalls(Run &&run, QelReturn status = PlatformFault, long limit = 20000) {
    for (long n = 1; n <= limit; ++n) {
        const int64_t allocations = VylRuntimeGetLiveAllocationCount();
        const long handles = QelProviderGetLiveHandleCount();
        QelProviderFailCall(kQelCallAny, n, status, false);
        QelCall failedCall = kQelCallAny;
        auto failed = [&failedCall]() {
            failedCall = QelProviderGetFailedCall();
            QelProviderResetFaults();
            return failedCall;
        };
        run(failed);
        QelProviderResetFaults();
        EXPECT_EQ(VylRuntimeGetLiveAllocationCount(), allocations)
            << "leak when platform call " << n << " (" << QelProviderGetCallName(failedCall) << ") fails";
        EXPECT_EQ(QelProviderGetLiveHandleCount(), handles)
            << "handle left open when platform call " << n << " (" << QelProviderGetCallName(failedCall) << ") fails";
        if (failedCall == kQelCallAny) return n - 1;
    }
    ADD_FAILURE() << "operation never succeeded within " << limit << " platform calls";
    return limit;
}

}  // namespace korvane_test
