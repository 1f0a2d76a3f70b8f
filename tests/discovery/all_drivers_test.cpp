// Discovery over every public driver: drivers that fail are left out and, on request, named on
// standard error; a registry that changes during the walk fails the call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "discovery_test_support.h"

using namespace discovery_test;

namespace {

// Publishes small legends, runs discovery over them and checks the channels, the error and, in one
// test, the text on standard error. The base fixture empties the registry around each test,
// switches off the simulated registry change and checks that no handle stays open. Two tests go
// through KorvaneCopyAllChannels, while the last drives _iterateMatches directly with counting
// callbacks. A simulated change has to be armed before the call it should hit.
class AllDriversTest : public DiscoveryTest {};

// Runs f with standard error going into a pipe; returns what was written there.
template <class F>
std::string captureStderr(F &&f) {
    // Text still buffered from before would otherwise land in the pipe and count as f's output.
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the only write end, so restoring it later closes the pipe for writing
    // and lets the read loop reach end of file.
    close(fds[1]);
    // Nothing reads the pipe until f returns, so f must write no more than the pipe can hold, or
    // it would block.
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

// Gives a legend of one unnamed group. The arrays and the group retain what is put in them, so the
// local references may go out of scope here.
Ref<VylMutableArrayRef> simpleLegend(std::initializer_list<int64_t> ids) {
    Ref<VylMutableArrayRef> chs(VylArrayCreateMutable(nullptr, 0));
    for (int64_t id : ids) VylArrayAppendValue(chs.get(), channel(id, type(1)).get());
    auto g = group({.channels = chs.get()});
    return array({g.get()});
}

// "D" and the ID in decimal. (Built in place: gcc 12 at -O3 warns falsely (-Wrestrict) about
// a literal added to a temporary string.)
std::string driverName(uint64_t id) {
    // For example, 0x10 gives "D16".
    std::string name = std::to_string(id);
    name.insert(name.begin(), 'D');
    return name;
}

TEST_F(AllDriversTest, FailingDriversAreLoggedOnlyWithBit31) {
    auto good = simpleLegend({1, 2});
    publish("Good", 0x10, good.get());
    publish("Sensor", 0x2a, nullptr);  // public, without a legend
    // A channel with an ID but no type element, which makes reading this driver fail with an
    // error.
    auto one = array({num(3).get()});
    auto oneChannels = array({one.get()});
    auto badGroup = group({.channels = oneChannels.get()});
    auto bad = array({badGroup.get()});
    publish("Broken", 0x2b, bad.get());
    // Published after the two failing drivers: channel 4 in the result shows that their failures
    // do not end the walk.
    publish("Late", 0x30, simpleLegend({4}).get());

    // 0x7FFFFFFF sets every bit except 31, so no other option may turn logging on.
    for (int32_t options : {0, 0x1, 0x7FFFFFFF}) {
        Ref<VylMutableDictionaryRef> all;
        VylErrorRef error = nullptr;
        const std::string written = captureStderr([&] { all.reset(KorvaneCopyAllChannels(options, &error)); });
        ASSERT_TRUE(all);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(channelIDs(all.get()), (std::vector<int64_t>{1, 2, 4}));
        EXPECT_EQ(written, "") << std::hex << options;
    }

    Ref<VylMutableDictionaryRef> all;
    VylErrorRef error = nullptr;
    const std::string written = captureStderr(
        [&] { all.reset(KorvaneCopyAllChannels(korvane::QueryOptLogErrors | korvane::QueryOptByDriver, &error)); });
    ASSERT_TRUE(all);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(channelIDs(all.get()), (std::vector<int64_t>{1, 2, 4}));
    EXPECT_EQ(written,
              "Sensor <id 0x2a>: no legend\n"
              "Broken <id 0x2b>: createVylErr() passed a NULL string!\n");
}

TEST_F(AllDriversTest, RegistryChangeDuringTheWalkFailsWithRegistryChanged) {
    // All three drivers use channel ID 1, so the final count of 3 also shows that equal IDs of
    // different drivers stay separate records.
    for (uint64_t id : {0x10, 0x11, 0x12}) publish(driverName(id).c_str(), id, simpleLegend({1}).get());
    for (long reads : {1, 2, 3}) {
        QelProviderChangeRegistryAfterReads(reads);
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCopyAllChannels(0, &error), nullptr) << reads;
        ASSERT_NE(error, nullptr) << reads;
        EXPECT_EQ(VylErrorGetCode(error), static_cast<int64_t>(korvane::StatusRegistryChanged));
        EXPECT_EQ(reason(error), "createVylErr() passed a NULL string!");
        VylRelease(error);
    }
    // Zero disarms the change, and the same registry then reads completely.
    QelProviderChangeRegistryAfterReads(0);
    Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(0, nullptr));
    EXPECT_EQ(KorvaneGetChannelCount(all.get()), 3);
}

TEST_F(AllDriversTest, WalkStopsOnTheCallbacksStatusAndReleasesEveryEntry) {
    for (uint64_t id : {0x10, 0x11, 0x12}) publish(driverName(id).c_str(), id, simpleLegend({1}).get());
    Ref<VylDictionaryRef> matching(QelServiceMatching("nothing-published-with-this-class"));
    const void *keys[] = {key::KorvaneLegendPublic};
    const void *values[] = {kVylBooleanTrue};
    Ref<VylDictionaryRef> inner(VylDictionaryCreate(nullptr, keys, values, 1));
    const void *mkeys[] = {kQelPropertyMatchKey};
    const void *mvalues[] = {inner.get()};
    Ref<VylDictionaryRef> publicOnes(VylDictionaryCreate(nullptr, mkeys, mvalues, 1));
    // The walk only borrows the caller's dictionary, so this count must be the same afterwards.
    const VylIndex retains = VylGetRetainCount(publicOnes.get());

    int calls = 0;
    // Returns 0 for the first entry and 0x1234 for the second, so the third must never be
    // delivered.
    auto stopAtSecond = [&](QelServiceRef entry) -> int32_t {
        EXPECT_GT(QelObjectGetUserRetainCount(entry), 0u);
        return ++calls == 2 ? 0x1234 : 0;
    };
    // The callback is a plain function with a context pointer, cast back to the closure here; the
    // closure must outlive the callback.
    korvane::MatchCallback callback{[](void *c, QelServiceRef e) -> int32_t { return (*static_cast<decltype(stopAtSecond) *>(c))(e); },
                                    &stopAtSecond};
    EXPECT_EQ(korvane::_iterateMatches(publicOnes.get(), callback), 0x1234);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(VylGetRetainCount(publicOnes.get()), retains);

    calls = 0;
    // No match counts as success, not as an error.
    EXPECT_EQ(korvane::_iterateMatches(matching.get(), callback), korvane::StatusOK);
    EXPECT_EQ(calls, 0);

    auto count = [&](QelServiceRef) -> int32_t { ++calls; return 0; };
    korvane::MatchCallback counting{[](void *c, QelServiceRef e) -> int32_t { return (*static_cast<decltype(count) *>(c))(e); },
                                    &count};
    // The counter is still 0 after the empty walk. This callback always returns 0, so the failing
    // status can only come from the walk itself.
    QelProviderChangeRegistryAfterReads(2);
    EXPECT_EQ(korvane::_iterateMatches(publicOnes.get(), counting), korvane::StatusRegistryChanged);
    EXPECT_GE(calls, 2);  // the callbacks that ran before the change are not undone
}

}  // namespace
