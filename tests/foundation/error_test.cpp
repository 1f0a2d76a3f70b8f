/*
 * Checks how failures are turned into error objects, handed to callers and printed, and how
 * loosely typed values are read. createVylErr() makes an error from a status and a message,
 * storeError() puts one where the caller asked for it, and both fall back to one preallocated
 * error when memory runs out. korvaneErrLog() prints an error as a line on standard error, which
 * the tests catch by redirecting the descriptor. The last test covers the readers that turn a
 * value of the wrong type into NoValue or null.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "foundation/foundation.h"
#include "foundation/values/values.h"
#include "support/leak_check.h"
#include "support/text.h"

namespace {

using namespace korvane;

class FoundationTest : public korvane_test::LeakCheckTest {};

using korvane_test::text;

// The copied reason is released when this returns; the caller gets a separate std::string, so the
// result may outlive the error.
std::string reasonOf(VylErrorRef error) {
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    return text(reason.get());
}

// Captures what a call writes to standard error.
template <class F>
std::string captureStderr(F &&f) {
    // The pipe is read only after f() has returned, so what f() writes has to fit in the pipe's
    // buffer; more than that would block the write for good.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(fds[1], 2);
    f();
    // Pushes out anything still buffered while descriptor 2 is the pipe; after the next step it
    // would go to the real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Restoring descriptor 2 closed one write end and this closes the other. The read loop below
    // needs both gone, since it ends only at end of file.
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    close(fds[0]);
    return out;
}

// A status is 32 bits wide and an error code 64, and the sign has to survive the widening.
// StatusError has the bits 0xE00002BC, which is -536870212 as a signed value; widened without the
// sign it would become 3758097084.
TEST_F(FoundationTest, StatusValuesSignExtendIntoErrorCodes) {
    struct Case {
        int32_t status;
        int64_t code;
    } cases[] = {{StatusError, -536870212},         {StatusNoMemory, -536870211},
                 {StatusBadArgument, -536870206},   {StatusBadLegend, -536870199},
                 {StatusWriteFailed, -536870198},   {StatusUnknownFormat, -536870170},
                 {StatusShortWrite, -536870169},    {StatusRegistryChanged, -536870165},
                 {StatusNotFound, -536870160}};
    for (const Case &c : cases) {
        Ref<VylErrorRef> error(createVylErr(c.status, "m"));
        ASSERT_TRUE(error);
        EXPECT_EQ(VylErrorGetCode(error.get()), c.code);
        EXPECT_TRUE(VylEqual(VylErrorGetDomain(error.get()), kVylErrorDomainKernel));
    }
}

// The count of 1 matters as much as the text: the user info holds the failure reason and no
// further entry.
TEST_F(FoundationTest, ErrorCarriesExactlyTheFailureReason) {
    Ref<VylErrorRef> error(createVylErr(StatusBadArgument, "bad argument"));
    ASSERT_TRUE(error);
    EXPECT_EQ(reasonOf(error.get()), "bad argument");
    Ref<VylDictionaryRef> info(VylErrorCopyUserInfo(error.get()));
    ASSERT_TRUE(info);
    EXPECT_EQ(VylDictionaryGetCount(info.get()), 1);
    EXPECT_NE(VylDictionaryGetValue(info.get(), kVylErrorLocalizedFailureReasonKey), nullptr);
}

TEST_F(FoundationTest, NullMessageGetsTheFallbackText) {
    Ref<VylErrorRef> error(createVylErr(StatusNotFound, nullptr));
    ASSERT_TRUE(error);
    EXPECT_EQ(reasonOf(error.get()), "createVylErr() passed a NULL string!");
    EXPECT_EQ(VylErrorGetCode(error.get()), -536870160);
}

// Iteration results pass through the same conversion; 0x111 is positive, so widening leaves it
// unchanged.
TEST_F(FoundationTest, IterationResultsAreCodesToo) {
    Ref<VylErrorRef> error(createVylErr(IterResultAbort, "walk"));
    ASSERT_TRUE(error);
    EXPECT_EQ(VylErrorGetCode(error.get()), 0x111);
}

// A null location means that the caller does not want the error. With a location, the stored error
// belongs to the caller, who releases it.
TEST_F(FoundationTest, StoreErrorWritesOnlyWhenGivenALocation) {
    storeError(nullptr, StatusError, "ignored");
    VylErrorRef error = nullptr;
    storeError(&error, StatusError, "stored");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(reasonOf(error), "stored");
    VylRelease(error);
}

TEST_F(FoundationTest, CreateVylErrGivesTheNoMemoryErrorUnderAllocationFailure) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        VylErrorRef error = createVylErr(StatusError, "couldn't create channel");
        ASSERT_NE(error, nullptr);
        // If an allocation failed, the shared error replaces the requested one, so the caller gets
        // the no-memory code instead of StatusError, but never null.
        if (fired()) {
            EXPECT_EQ(error, noMemoryError());
        } else {
            EXPECT_NE(error, noMemoryError());
            EXPECT_EQ(reasonOf(error), "couldn't create channel");
        }
        // Released in both cases: a caller does not have to know whether it was given the shared
        // error or a fresh one.
        VylRelease(error);
    });
}

TEST_F(FoundationTest, NoMemoryErrorIsPreallocatedAndImmortal) {
    VylErrorRef error = noMemoryError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), -536870211);
    EXPECT_TRUE(VylEqual(VylErrorGetDomain(error), kVylErrorDomainKernel));
    EXPECT_EQ(reasonOf(error), NoMemoryReason);
    // Every allocation fails, yet a failure is still stored, and releasing it frees nothing.
    VylErrorRef stored = nullptr;
    VylRuntimeSetAllocationFailurePersistent(1);
    storeError(&stored, StatusBadArgument, "bad arguments");
    VylErrorRef again = createVylErr(StatusError, nullptr);
    // Read while the injected failure is still set, then checked below to prove that the two calls
    // really ran into it.
    const bool fired = VylRuntimeAllocationFailureFired();
    VylRuntimeSetAllocationFailure(0);
    EXPECT_TRUE(fired);
    EXPECT_EQ(stored, error);
    EXPECT_EQ(again, error);
    const VylIndex count = VylGetRetainCount(error);
    // Both variables hold the same shared object, so an ordinary count would drop by two here; it
    // has to stay as it was, whatever callers release.
    VylRelease(stored);
    VylRelease(again);
    VylRelease(VylRetain(error));
    EXPECT_EQ(VylGetRetainCount(error), count);
    EXPECT_EQ(reasonOf(noMemoryError()), NoMemoryReason);
}

TEST_F(FoundationTest, DiagnosticLineOnlyWithBit31) {
    Ref<VylStringRef> name(VylStringCreateWithCString(nullptr, "Sensor <id 0x2a>", kVylStringEncodingUTF8));
    Ref<VylErrorRef> error(createVylErr(StatusNotFound, "no legend"));
    // 0x7FFFFFFF has every bit set except bit 31, so it shows that no other option turns the line
    // on.
    const int32_t quiet[] = {0, 1, 3, 0x7FFFFFFF};
    for (int32_t options : quiet) {
        EXPECT_EQ(captureStderr([&] { korvaneErrLog(options, name.get(), error.get()); }), "") << options;
    }
    const std::string line = captureStderr([&] { korvaneErrLog(QueryOptLogErrors, name.get(), error.get()); });
    EXPECT_EQ(line, "Sensor <id 0x2a>: no legend\n");
    EXPECT_EQ(captureStderr([&] { korvaneErrLog(QueryOptLogErrors | 3, name.get(), error.get()); }),
              "Sensor <id 0x2a>: no legend\n");
}

// A missing name and a missing error are replaced independently, so a line still appears with
// whichever part is known.
TEST_F(FoundationTest, DiagnosticLineFallbacks) {
    Ref<VylErrorRef> error(createVylErr(StatusNotFound, "no legend"));
    EXPECT_EQ(captureStderr([&] { korvaneErrLog(QueryOptLogErrors, nullptr, error.get()); }),
              "<unknown> function: no legend\n");
    Ref<VylStringRef> name(VylStringCreateWithCString(nullptr, "Fan", kVylStringEncodingUTF8));
    EXPECT_EQ(captureStderr([&] { korvaneErrLog(QueryOptLogErrors, name.get(), nullptr); }),
              "Fan: <unknown> error\n");
    // An error without a failure reason prints its full description.
    Ref<VylErrorRef> bare(VylErrorCreate(nullptr, kVylErrorDomainKernel, 5, nullptr));
    // The expected text is taken from the runtime and not spelled out, so the test does not fix
    // the wording of a description.
    Ref<VylStringRef> description(VylErrorCopyDescription(bare.get()));
    EXPECT_EQ(captureStderr([&] { korvaneErrLog(QueryOptLogErrors, name.get(), bare.get()); }),
              "Fan: " + text(description.get()) + "\n");
}

// The integer reader accepts 32-bit and 64-bit numbers alike but refuses 2.5 instead of cutting it
// to 2. Wrong types and null give NoValue, so a caller needs no type check of its own. The string
// reader returns the very object it was given, or null.
TEST_F(FoundationTest, ValidatedReaders) {
    Ref<VylNumberRef> whole(createInt64(-7));
    Ref<VylNumberRef> half(createDouble(2.5));
    Ref<VylNumberRef> small(createInt32(12));
    Ref<VylStringRef> str(VylStringCreateWithCString(nullptr, "x", kVylStringEncodingUTF8));
    EXPECT_EQ(_validateInt(whole.get()), -7);
    EXPECT_EQ(_validateInt(small.get()), 12);
    EXPECT_EQ(_validateInt(half.get()), NoValue);
    EXPECT_EQ(_validateInt(str.get()), NoValue);
    EXPECT_EQ(_validateInt(nullptr), NoValue);
    EXPECT_EQ(_validateStr(str.get()), str.get());
    EXPECT_EQ(_validateStr(whole.get()), nullptr);
    EXPECT_EQ(_validateStr(nullptr), nullptr);
    EXPECT_EQ(_validateStr(key::DriverID), key::DriverID);
}

}  // namespace
