// Sweeps over the registry calls of discovery and the queries: every call fails in turn, then
// every allocation of the calls that reach the registry. Each run gives the documented result
// (null with its status and message or none, or an aggregate in which every driver has all of
// its channels or none), names on standard error exactly the drivers it left out, leaves no
// object and no handle behind and no input changed, and the next call without faults works.
// Across a sweep every documented message must appear.
#include <map>
#include <set>
#include <sstream>

#include "discovery_test_support.h"
#include "support/platform_sweep.h"
#include "support/text.h"

using namespace discovery_test;
using korvane_test::kNullReason;
using korvane_test::PlatformFault;
using korvane_test::sweepAllocationFailures;
using korvane_test::sweepPlatformCalls;

namespace {

constexpr int64_t kFaultCode = static_cast<int32_t>(PlatformFault);  // sign-extended
constexpr int64_t kFirst = 0x2a, kSecond = 0x2b, kNoLegend = 0x2c;
const std::map<int64_t, std::vector<int64_t>> kChannelsOf = {{kFirst, {1, 2, 3}}, {kSecond, {4}}};

using Messages = std::set<std::string>;  // "status reason" or a diagnostic line

std::string describe(VylErrorRef error) {
    if (!error) return "<no error>";
    return std::to_string(VylErrorGetCode(error)) + " " + reason(error);
}

// The error of a walk that the registry ended: its failed call's status, or a registry change,
// without a message.
std::string walkFailure(QelCall call) {
    const int64_t code = call == kQelCallIteratorIsValid ? korvane::StatusRegistryChanged : kFaultCode;
    return std::to_string(code) + " " + kNullReason;
}

// The drivers whose channels an aggregate holds; fails the test for a driver read only partly.
std::set<int64_t> driversIn(VylDictionaryRef aggregate) {
    std::map<int64_t, std::vector<int64_t>> found;
    KorvaneIterate(aggregate, [&](VylMutableDictionaryRef record) -> int32_t {
        found[KorvaneChannelGetDriverID(record)].push_back(KorvaneChannelGetChannelID(record));
        return 0;
    });
    std::set<int64_t> drivers;
    for (auto &[driver, ids] : found) {
        std::sort(ids.begin(), ids.end());
        EXPECT_TRUE(kChannelsOf.count(driver)) << driver;
        if (kChannelsOf.count(driver)) {
            EXPECT_EQ(ids, kChannelsOf.at(driver)) << "driver " << driver << " read partly";
        }
        drivers.insert(driver);
    }
    return drivers;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class PlatformSweepTest : public DiscoveryTest {
protected:
    void SetUp() override {
        DiscoveryTest::SetUp();
        publishSensor("First", kFirst, sweepFirstLegend().get());
        publishSensor("Second", kSecond, sweepSecondLegend().get());
        publish("NoLegend", kNoLegend, nullptr);
        // Entries of the "Kind" = "sensor" property: the two drivers with legends.
        auto sensor = str("sensor");
        const void *keys[] = {VYLSTR("Kind")};
        const void *values[] = {sensor.get()};
        Ref<VylDictionaryRef> inner(VylDictionaryCreate(nullptr, keys, values, 1));
        const void *mkeys[] = {kQelPropertyMatchKey};
        const void *mvalues[] = {inner.get()};
        sensors_.reset(VylDictionaryCreate(nullptr, mkeys, mvalues, 1));
        sensorRetains_ = VylGetRetainCount(sensors_.get());
        QelProviderResetFaults();
    }
    void TearDown() override {
        sensors_.reset();
        QelProviderResetFaults();
        DiscoveryTest::TearDown();
    }
    void publishSensor(const char *name, uint64_t id, VylArrayRef legend) {
        Ref<VylMutableDictionaryRef> properties(VylDictionaryCreateMutable(nullptr, 0));
        VylDictionarySetValue(properties.get(), key::KorvaneLegendPublic, kVylBooleanTrue);
        VylDictionarySetValue(properties.get(), key::KorvaneLegend, legend);
        auto sensor = str("sensor");
        VylDictionarySetValue(properties.get(), VYLSTR("Kind"), sensor.get());
        ASSERT_EQ(QelProviderPublishEntry(name, id, nullptr, properties.get(), nullptr), 0);
    }
public:
    // The matching dictionary is the caller's: same retain count, same contents after each call.
    void expectSensorsUnchanged() {
        EXPECT_EQ(VylGetRetainCount(sensors_.get()), sensorRetains_);
        EXPECT_EQ(VylDictionaryGetCount(sensors_.get()), 1);
        auto inner = static_cast<VylDictionaryRef>(VylDictionaryGetValue(sensors_.get(), kQelPropertyMatchKey));
        ASSERT_TRUE(inner);
        EXPECT_EQ(VylDictionaryGetCount(inner), 1);
        EXPECT_EQ(text(static_cast<VylStringRef>(VylDictionaryGetValue(inner, VYLSTR("Kind")))), "sensor");
    }
protected:
    Ref<VylDictionaryRef> sensors_;
    VylIndex sensorRetains_ = 0;
};

// Every required message was seen in a sweep.
void expectAllSeen(const Messages &seen, const Messages &required) {
    for (const std::string &m : required) EXPECT_TRUE(seen.count(m)) << "never produced: " << m;
}

TEST_F(PlatformSweepTest, AllChannelsLeaveOutAndNameOnlyTheDriverThatFailed) {
    const int32_t options = korvane::QueryOptLogErrors | korvane::QueryOptByDriver;
    Messages seen;
    bool sawChanged = false;
    const long calls = sweepPlatformCalls([&](auto failed) {
        VylErrorRef error = nullptr;
        testing::internal::CaptureStderr();
        Ref<VylMutableDictionaryRef> all(KorvaneCopyAllChannels(options, &error));
        const std::string written = testing::internal::GetCapturedStderr();
        const QelCall call = failed();
        SCOPED_TRACE(QelProviderGetCallName(call));
        Ref<VylErrorRef> owned(error);
        std::vector<std::string> lines = linesOf(written);
        for (const std::string &line : lines) seen.insert(line);
        // The driver without a legend is named every time it is read.
        auto noLegend = std::find(lines.begin(), lines.end(), "NoLegend <id 0x2c>: no legend");
        if (noLegend != lines.end()) lines.erase(noLegend);
        if (!all) {
            // The registry call failed, or its iterator read as changed during the walk.
            EXPECT_TRUE(call == kQelCallGetMatchingServices || call == kQelCallIteratorIsValid);
            EXPECT_EQ(describe(error), walkFailure(call));
            sawChanged |= call == kQelCallIteratorIsValid;
            return;
        }
        EXPECT_EQ(error, nullptr) << describe(error);  // a driver's failure is only logged
        const std::set<int64_t> drivers = driversIn(all.get());
        if (call == kQelCallAny) {
            EXPECT_EQ(drivers, (std::set<int64_t>{kFirst, kSecond}));
            EXPECT_EQ(written, "NoLegend <id 0x2c>: no legend\n");
        } else if (call == kQelCallIteratorNext) {
            EXPECT_EQ(lines.size(), 0u);  // the walk ended early: the later drivers are not read
        } else if (drivers.size() == 2) {
            // The failure hit the driver without a legend, or a call the walk repeats.
            EXPECT_LE(lines.size(), 1u) << written;
        } else {
            // One driver failed: it alone is missing, and named when it failed with an error.
            ASSERT_EQ(drivers.size(), 1u);
            const int64_t missing = drivers.count(kFirst) ? kSecond : kFirst;
            const std::string name = missing == kFirst ? "First <id 0x2a>" : "Second <id 0x2b>";
            if (call == kQelCallCreateProperty && lines.empty()) return;  // read as not public
            ASSERT_EQ(lines.size(), 1u) << written;
            const bool named = lines[0].rfind(name + ": ", 0) == 0 || lines[0].rfind("<unknown> function: ", 0) == 0;
            EXPECT_TRUE(named) << lines[0];
        }
        // The next call without faults reads everything again.
        Ref<VylMutableDictionaryRef> again(KorvaneCopyAllChannels(0, nullptr));
        EXPECT_EQ(channelIDs(again.get()), (std::vector<int64_t>{1, 2, 3, 4}));
    });
    EXPECT_GT(calls, 15);
    EXPECT_TRUE(sawChanged);
    expectAllSeen(seen, {"First <id 0x2a>: invalid driver",
                         "First <id 0x2a>: no legend",
                         "First <id 0x2a>: createVylErr() passed a NULL string!",
                         "Second <id 0x2b>: invalid driver",
                         "<unknown> function: no legend"});
}

// Sweeps the platform calls of `run` over the sensors' matching dictionary: `onNull(call, error)`
// checks a null result, `onFound(call, found)` an aggregate (with kQelCallAny also the next call
// without faults, which must succeed). Returns the messages of the errors seen.
template <class Run, class OnNull, class OnFound>
Messages sweepSelectedCalls(PlatformSweepTest &test, Run &&run, OnNull &&onNull, OnFound &&onFound) {
    Messages seen;
    sweepPlatformCalls([&](auto failed) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> found(run(&error));
        const QelCall call = failed();
        SCOPED_TRACE(QelProviderGetCallName(call));
        Ref<VylErrorRef> owned(error);
        test.expectSensorsUnchanged();
        if (!found) {
            if (error) seen.insert(describe(error));
            onNull(call, error);
        } else {
            EXPECT_EQ(error, nullptr) << describe(error);
            onFound(call, found.get());
        }
        Ref<VylMutableDictionaryRef> again(run(nullptr));
        ASSERT_TRUE(again);
        onFound(kQelCallAny, again.get());
    });
    return seen;
}

TEST_F(PlatformSweepTest, SelectedDriversFailWholeWithTheDriversError) {
    VylDictionaryRef sensors = sensors_.get();
    const Messages seen = sweepSelectedCalls(
        *this, [&](VylErrorRef *e) { return KorvaneCopyChannelsForDrivers(sensors, 0, e); },
        [](QelCall call, VylErrorRef error) {
            switch (call) {
            case kQelCallGetMatchingServices:
            case kQelCallIteratorIsValid: EXPECT_EQ(describe(error), walkFailure(call)); break;
            case kQelCallGetUserRetainCount:
                EXPECT_EQ(describe(error), std::to_string(korvane::StatusBadArgument) + " invalid driver");
                break;
            case kQelCallCreateProperty:
                EXPECT_EQ(describe(error), std::to_string(korvane::StatusNotFound) + " no legend");
                break;
            case kQelCallGetEntryID:
            case kQelCallGetName:
                EXPECT_EQ(describe(error), std::to_string(korvane::StatusError) + " " + kNullReason);
                break;
            default: ADD_FAILURE() << "null after " << describe(error);
            }
        },
        [](QelCall call, VylDictionaryRef found) {
            const std::set<int64_t> drivers = driversIn(found);
            // Success with a driver missing: its public mark read as absent, or the walk ended.
            if (call == kQelCallAny) {
                EXPECT_EQ(drivers, (std::set<int64_t>{kFirst, kSecond}));
            } else if (drivers.size() < 2) {
                EXPECT_TRUE(call == kQelCallCreateProperty || call == kQelCallIteratorNext);
            }
        });
    expectAllSeen(seen, {std::to_string(korvane::StatusBadArgument) + " invalid driver",
                         std::to_string(korvane::StatusNotFound) + " no legend",
                         std::to_string(korvane::StatusError) + " " + kNullReason,
                         walkFailure(kQelCallGetMatchingServices), walkFailure(kQelCallIteratorIsValid)});
}

TEST_F(PlatformSweepTest, OneDriverKeepsItsHandle) {
    const QelServiceRef first = handleNamed("First");
    ASSERT_NE(first, 0u);
    Messages seen;
    bool sawEmpty = false;
    sweepPlatformCalls([&](auto failed) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> found(KorvaneCopyChannelsForDriver(first, 0, &error));
        const QelCall call = failed();
        SCOPED_TRACE(QelProviderGetCallName(call));
        Ref<VylErrorRef> owned(error);
        EXPECT_EQ(QelObjectGetUserRetainCount(first), 1u);
        if (!found) {
            ASSERT_TRUE(error);
            seen.insert(describe(error));
        } else {
            EXPECT_EQ(error, nullptr);
            const std::vector<int64_t> ids = channelIDs(found.get());
            if (ids.empty()) {
                EXPECT_EQ(call, kQelCallCreateProperty);  // the public mark read as absent
                sawEmpty = true;
            } else {
                EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
            }
        }
        Ref<VylMutableDictionaryRef> again(KorvaneCopyChannelsForDriver(first, 0, nullptr));
        EXPECT_EQ(channelIDs(again.get()), (std::vector<int64_t>{1, 2, 3}));
    });
    QelObjectRelease(first);
    EXPECT_TRUE(sawEmpty);
    EXPECT_EQ(seen, (Messages{std::to_string(korvane::StatusBadArgument) + " invalid driver",
                              std::to_string(korvane::StatusNotFound) + " no legend",
                              std::to_string(korvane::StatusError) + " " + kNullReason}));
}

TEST_F(PlatformSweepTest, ChannelIDsOnSelectedDrivers) {
    VylDictionaryRef sensors = sensors_.get();
    const Messages seen = sweepSelectedCalls(
        *this, [&](VylErrorRef *e) { return KorvaneCopyChannelsWithID(sensors, 77, e); },
        [](QelCall call, VylErrorRef error) {
            const std::string nameFailed = std::to_string(korvane::StatusError) + " " + kNullReason;
            if (call == kQelCallGetMatchingServices || call == kQelCallIteratorIsValid) {
                EXPECT_EQ(describe(error), walkFailure(call));
            } else if (call == kQelCallGetEntryID && describe(error) != nameFailed) {
                // The registry's status, sign-extended, with the message of the entry ID read.
                EXPECT_EQ(describe(error), std::to_string(kFaultCode) + " error extracting driver info");
            } else {
                // The driver name could not be made: the channel fails without an error of its
                // own, and the call reports StatusError.
                EXPECT_EQ(describe(error), nameFailed);
            }
        },
        [](QelCall call, VylDictionaryRef found) {
            std::vector<int64_t> drivers;
            KorvaneIterate(found, [&](VylMutableDictionaryRef record) -> int32_t {
                EXPECT_EQ(KorvaneChannelGetChannelID(record), 77);
                drivers.push_back(KorvaneChannelGetDriverID(record));
                return 0;
            });
            if (call == kQelCallAny) {
                EXPECT_EQ(drivers, (std::vector<int64_t>{kFirst, kSecond}));
            } else {
                EXPECT_LE(drivers.size(), 2u);
            }
        });
    EXPECT_EQ(seen, (Messages{std::to_string(kFaultCode) + " error extracting driver info",
                              std::to_string(korvane::StatusError) + " " + kNullReason,
                              walkFailure(kQelCallGetMatchingServices), walkFailure(kQelCallIteratorIsValid)}));
}

TEST_F(PlatformSweepTest, QueriesGiveNullWithTheWalksErrorOrWholeDrivers) {
    for (const Query &q : sweepQueries()) {
        SCOPED_TRACE(q.what);
        sweepPlatformCalls([&](auto failed) {
            VylErrorRef error = nullptr;
            Ref<VylMutableDictionaryRef> found(q.run(&error));
            const QelCall call = failed();
            Ref<VylErrorRef> owned(error);
            EXPECT_EQ(describe(error), found ? "<no error>" : walkFailure(call)) << QelProviderGetCallName(call);
            if (found) {
                std::vector<int64_t> ids = channelIDs(found.get());
                // Each driver's share of the query's channels is there whole or not at all.
                std::vector<int64_t> first, second;
                for (int64_t id : q.expected) (id <= 3 ? first : second).push_back(id);
                const bool whole = ids == q.expected || ids == first || ids == second || ids.empty();
                EXPECT_TRUE(whole) << QelProviderGetCallName(call);
                if (call == kQelCallAny) {
                    EXPECT_EQ(ids, q.expected);
                }
            }
            Ref<VylMutableDictionaryRef> again(q.run(nullptr));
            EXPECT_EQ(channelIDs(again.get()), q.expected);
        });
    }
}

TEST_F(PlatformSweepTest, DriverNameIsNullWhenEitherReadFails) {
    const QelServiceRef second = handleNamed("Second");
    std::set<QelCall> failedCalls;
    sweepPlatformCalls([&](auto failed) {
        Ref<VylStringRef> name(KorvaneCopyDriverName(second));
        const QelCall call = failed();
        if (call == kQelCallAny) {
            EXPECT_EQ(text(name.get()), "Second <id 0x2b>");
        } else {
            EXPECT_FALSE(name) << QelProviderGetCallName(call);
            failedCalls.insert(call);
        }
    });
    QelObjectRelease(second);
    EXPECT_EQ(failedCalls, (std::set<QelCall>{kQelCallGetEntryID, kQelCallGetName}));
}

// Sweeps the allocations of a call over the sensors' matching dictionary: a null result carries
// one of `documented` (or "_addChannel() failed"), a result passes `check`, and every
// documented message appears.
template <class Call, class Check>
void sweepSelected(PlatformSweepTest &test, Call &&call, const Messages &documented, Check &&check) {
    Messages seen;
    sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> found(call(&error));
        const bool failed = fired();
        Ref<VylErrorRef> owned(error);
        test.expectSensorsUnchanged();
        if (!found) {
            EXPECT_TRUE(failed);
            ASSERT_NE(error, nullptr);
            seen.insert(describe(error));
            EXPECT_TRUE(documented.count(describe(error)) ||
                        describe(error) == std::to_string(korvane::StatusError) + " _addChannel() failed")
                << describe(error);
        } else {
            EXPECT_EQ(error, nullptr);
            check(found.get(), failed);
        }
        Ref<VylMutableDictionaryRef> again(call(nullptr));
        check(again.get(), false);
    });
    expectAllSeen(seen, documented);
}

// Allocation failures in the calls that reach the registry: the selected drivers and the
// channel-ID query over real matches, with each documented message required.
TEST_F(PlatformSweepTest, AllocationFailuresOverSelectedDriversAndChannelIDs) {
    VylDictionaryRef sensors = sensors_.get();
    sweepSelected(
        *this, [&](VylErrorRef *e) { return KorvaneCopyChannelsForDrivers(sensors, 0, e); },
        {std::to_string(korvane::StatusNoMemory) + " couldn't make dict",
         std::to_string(korvane::StatusNoMemory) + " could not allocate collection",
         std::to_string(korvane::StatusNotFound) + " no legend",
         std::to_string(korvane::StatusError) + " " + kNullReason},
        [](VylDictionaryRef found, bool failed) {
            const std::set<int64_t> drivers = driversIn(found);
            if (!failed) {
                EXPECT_EQ(drivers, (std::set<int64_t>{kFirst, kSecond}));
            }
        });
    sweepSelected(
        *this, [&](VylErrorRef *e) { return KorvaneCopyChannelsWithID(sensors, 77, e); },
        {std::to_string(korvane::StatusNoMemory) + " couldn't make dict",
         std::to_string(korvane::StatusNoMemory) + " couldn't create channel legend",
         std::to_string(korvane::StatusError) + " couldn't create channel",
         std::to_string(korvane::StatusError) + " " + kNullReason},  // the driver's name not made
        [](VylDictionaryRef found, bool) { EXPECT_EQ(KorvaneGetChannelCount(found), 2); });
}

// A registry change between the making of the iterator and its first check ends the walk as a
// change, before any callback, rather than as a registry without matches.
TEST_F(PlatformSweepTest, AnIteratorInvalidFromTheStartIsARegistryChange) {
    int calls = 0;
    auto count = [&](QelServiceRef) -> int32_t {
        ++calls;
        return 0;
    };
    korvane::MatchCallback callback{
        [](void *c, QelServiceRef e) -> int32_t { return (*static_cast<decltype(count) *>(c))(e); }, &count};
    QelProviderFailCall(kQelCallIteratorIsValid, 1, PlatformFault, false);
    EXPECT_EQ(korvane::_iterateMatches(sensors_.get(), callback), korvane::StatusRegistryChanged);
    EXPECT_EQ(calls, 0);
    // Invalid only once the entries are read, then valid again: reading goes on and succeeds.
    QelProviderFailCall(kQelCallIteratorIsValid, 2, PlatformFault, false);
    EXPECT_EQ(korvane::_iterateMatches(sensors_.get(), callback), korvane::StatusOK);
    EXPECT_EQ(calls, 2);
    VylErrorRef error = nullptr;
    QelProviderFailCall(kQelCallIteratorIsValid, 1, PlatformFault, false);
    EXPECT_EQ(KorvaneCopyAllChannels(0, &error), nullptr);
    EXPECT_EQ(describe(error), walkFailure(kQelCallIteratorIsValid));
    VylRelease(error);
}

// The diagnostic line for a driver that failed without an error object; no discovery path gives
// one, so the logger is called directly.
TEST_F(PlatformSweepTest, DiagnosticWithoutAnErrorNamesTheUnknownError) {
    testing::internal::CaptureStderr();
    korvane::korvaneErrLog(korvane::QueryOptLogErrors, nullptr, nullptr);
    auto name = str("Second <id 0x2b>");
    korvane::korvaneErrLog(korvane::QueryOptLogErrors, name.get(), nullptr);
    korvane::korvaneErrLog(0x7FFFFFFF, name.get(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<unknown> function: <unknown> error\nSecond <id 0x2b>: <unknown> error\n");
}

}  // namespace
