// Processed samples: whole records compared with the dictionaries they should become.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "support/present_samples.h"
#include "support/leak_check.h"
#include "support/text.h"

using namespace present_test;
using korvane_test::text;
namespace K = korvane::key;
using korvane::NoValue;

namespace {

// ---- Expected values ---------------------------------------------------------------------

using Obj = Ref<VylTypeRef>;

Obj n(int64_t v) { return Obj(korvane::createInt64(v)); }
Obj d(double v) { return Obj(korvane::createDouble(v)); }
Obj s(const char *t) { return Obj(VylStringCreateWithCString(nullptr, t, kVylStringEncodingUTF8)); }

// A borrowed value for the builders below; temporaries live to the end of the full expression.
struct V {
    // Both conversions are implicit, so a temporary Obj and a borrowed constant can stand side by
    // side in the same braces. Neither takes a reference.
    V(const Obj &o) : v(o.get()) {}
    V(VylTypeRef p) : v(p) {}
    VylTypeRef v;
};

// Entries are set in order, so a key listed twice ends with the later value. The dictionary has to
// hold on to its values itself, because the temporaries V borrows from are gone once the caller's
// full expression ends.
Ref<VylMutableDictionaryRef> dict(std::initializer_list<std::pair<VylStringRef, V>> entries) {
    Ref<VylMutableDictionaryRef> out(VylDictionaryCreateMutable(nullptr, 0));
    for (const auto &[k, v] : entries) VylDictionarySetValue(out.get(), k, v.v);
    return out;
}
// The result is an Obj and not an array Ref so that it can be nested as a value in dict or arr.
// release hands the array's reference over, so out does not drop it on return.
Obj arr(std::initializer_list<V> values) {
    Ref<VylMutableArrayRef> out(VylArrayCreateMutable(nullptr, 0));
    for (const V &v : values) VylArrayAppendValue(out.get(), v.v);
    return Obj(out.release());
}
// Moves the dictionary's reference into an Obj, so that a dictionary can be a value inside another
// one. The source no longer owns it afterwards, which is why callers pass a temporary.
Obj obj(Ref<VylMutableDictionaryRef> &&dictionary) { return Obj(dictionary.release()); }

std::string show(VylTypeRef value) {
    Ref<VylStringRef> text(VylCopyDescription(value));
    return korvane_test::text(text.get());
}

// ---- The samples ------------------------------------------------------------------------

constexpr int32_t Options = KorvaneQueryOptByDriver | KorvaneQueryOptByGroup;

// tempExpected spells out 42, so only a sample made with the default value matches it.
Ref<VylMutableDictionaryRef> tempSample(int64_t value = 42) {
    Elements e{0x2a, typeWord(KorvaneFormatSimple, 1)};
    e.add(value);
    return makeSample({.name = "Temp", .unit = UnitWatts, .group = "Power"}, e);
}
// A unit that is its own base still gets a scale, 1.0, and repeats its label as the base label.
Obj tempUnit() { return obj(dict({{K::UnitLabel, s("W")}, {K::UnitScale, d(1.0)}, {K::BaseUnitLabel, s("W")}})); }
Ref<VylMutableDictionaryRef> tempExpected() {
    Obj unit = tempUnit();
    // The comparison covers whole dictionaries, so a key not listed here, such as the raw elements
    // or the channel information, must be gone from the processed record. The label appears twice:
    // at the top of the record and inside the unit dictionary.
    return dict({{K::DriverName, s(DriverNameText)}, {K::KorvaneGroupName, s("Power")},
                 {K::ChannelName, s("Temp")}, {K::UnitLabel, s("W")}, {K::Format, s("SimpleReport")},
                 {K::SimpleReport, n(42)}, {K::Unit, unit}, {K::Units, unit}});
}

Ref<VylMutableDictionaryRef> cpuSample() {
    Elements e{0x2b, typeWord(KorvaneFormatState, 2)};
    // The words of a state element are its ID, its transitions and its residency. The fourth word
    // has no key in cpuExpected, so the 99 must not surface anywhere in the report.
    e.add(static_cast<int64_t>(textID("IDLE")), 7, 250, 99).add(static_cast<int64_t>(textID("BUSY")), 3, 750);
    return makeSample({.name = "CPU", .unit = UnitMilliseconds, .group = "CPU", .subGroup = "Core0"}, e);
}
// 1.0 / 1000.0 is the same double as the literal 0.001 in UnitDictionaries, so both tests expect
// the same scale.
Obj msUnit() { return obj(dict({{K::UnitLabel, s("ms")}, {K::UnitScale, d(1.0 / 1000.0)}, {K::BaseUnitLabel, s("s")}})); }
Ref<VylMutableDictionaryRef> cpuExpected() {
    Obj unit = msUnit();
    // A duty cycle is the state's share of the summed residency: 250 / (250 + 750) = 0.25 for IDLE
    // and 750 / 1000 = 0.75 for BUSY.
    Obj states = arr({obj(dict({{K::InTransitions, n(7)}, {K::DutyCycle, d(0.25)}, {K::Residency, n(250)},
                                {K::StateID, n(static_cast<int64_t>(textID("IDLE")))}, {K::StateName, s("IDLE")}})),
                      obj(dict({{K::InTransitions, n(3)}, {K::DutyCycle, d(0.75)}, {K::Residency, n(750)},
                                {K::StateID, n(static_cast<int64_t>(textID("BUSY")))}, {K::StateName, s("BUSY")}}))});
    return dict({{K::DriverName, s(DriverNameText)}, {K::KorvaneGroupName, s("CPU")},
                 {K::KorvaneSubGroupName, s("Core0")}, {K::ChannelName, s("CPU")}, {K::UnitLabel, s("ms")},
                 {K::Format, s("StateReport")}, {K::StateReport, states}, {K::Unit, unit}, {K::Units, unit}});
}

// Two linear buckets of 10 ns; the second one's configuration may be missing.
Ref<VylMutableDictionaryRef> latSample(int32_t configuredBuckets = 2) {
    Elements e{0x2c, typeWord(KorvaneFormatHistogram, 2)};
    // The words of a bucket are hits, minimum, maximum and sum. The first bucket was never hit, so
    // it has no minimum or maximum; the second holds three values between 11 and 19 with a sum of
    // 45, for example 11, 15 and 19.
    e.add(0, NoValue, NoValue, 0).add(3, 11, 19, 45);
    return makeSample({.name = "Lat", .unit = UnitNanoseconds, .config = bucketConfig({{10, 0, configuredBuckets}})}, e);
}
Ref<VylMutableDictionaryRef> latExpected(bool secondBounds = true) {
    Obj unit = obj(dict({{K::UnitLabel, s("ns")}, {K::UnitScale, d(1.0 / 1e9)}, {K::BaseUnitLabel, s("s")}}));
    // The two forms differ in the bounds alone: when they cannot be read, LowBound and HighBound
    // are absent rather than stored as NoValue, while hits, minimum, maximum and sum stay.
    Obj second = secondBounds
                     ? obj(dict({{K::BucketIndex, n(1)}, {K::LowBound, n(10)}, {K::HighBound, n(20)},
                                 {K::BucketHits, n(3)}, {K::BucketMin, n(11)}, {K::BucketMax, n(19)},
                                 {K::BucketSum, n(45)}}))
                     : obj(dict({{K::BucketIndex, n(1)}, {K::BucketHits, n(3)}, {K::BucketMin, n(11)},
                                 {K::BucketMax, n(19)}, {K::BucketSum, n(45)}}));
    // Bucket i spans 10 * i to 10 * (i + 1), so bucket 0 runs from 0 to 10 and bucket 1 from 10 to
    // 20. The missing minimum and maximum of the unused bucket are stored as NoValue, unlike
    // bounds that cannot be read.
    Obj buckets = arr({obj(dict({{K::BucketIndex, n(0)}, {K::LowBound, n(0)}, {K::HighBound, n(10)},
                                 {K::BucketHits, n(0)}, {K::BucketMin, n(NoValue)}, {K::BucketMax, n(NoValue)},
                                 {K::BucketSum, n(0)}})),
                       second});
    return dict({{K::DriverName, s(DriverNameText)}, {K::ChannelName, s("Lat")}, {K::UnitLabel, s("ns")},
                 {K::Format, s("HistogramReport")}, {K::HistogramReport, buckets}, {K::Unit, unit},
                 {K::Units, unit}});
}

Ref<VylMutableDictionaryRef> vecSample() {
    Elements e{0x2d, typeWord(KorvaneFormatArray, 2)};
    e.add(1, 2, NoValue, 4).add(5, 6, 7, -8);
    return makeSample({.name = "Vec", .hasUnit = false}, e);
}
Ref<VylMutableDictionaryRef> vecExpected() {
    // Two elements of four words become one flat list of eight numbers in the same order. A
    // NoValue word is passed on as a number and keeps its place, and -8 keeps its sign. The sample
    // has no unit, so no unit key is expected.
    return dict({{K::DriverName, s(DriverNameText)}, {K::ChannelName, s("Vec")}, {K::Format, s("ArrayReport")},
                 {K::ArrayReport, arr({n(1), n(2), n(NoValue), n(4), n(5), n(6), n(7), n(-8)})}});
}

// Records without a known format pass with their name added and nothing else changed.
Ref<VylMutableDictionaryRef> pendingChannel() { return makeChannel({.channelID = 0x50656e64, .hasUnit = false}); }
Ref<VylMutableDictionaryRef> oddSample() {
    // A format the processing does not know: its raw elements have to survive, unlike those of the
    // known formats.
    Elements e{0x2e, typeWord(9, 1)};
    e.add(1, 2, 3, 4);
    return makeSample({.name = "Odd", .unit = UnitWatts}, e);
}
// Works on a copy, so that the record itself stays as it went into the input and can still be
// compared with it.
Ref<VylMutableDictionaryRef> passedOn(VylDictionaryRef record, const char *name) {
    Ref<VylMutableDictionaryRef> out(VylDictionaryCreateMutableCopy(nullptr, 0, record));
    Obj text = s(name);
    VylDictionarySetValue(out.get(), K::ChannelName, text.get());
    return out;
}

// The options shape the tree: with Options the records are filed by driver and group, with 0 they
// stay in one flat channel list. The adds are checked with EXPECT because an ASSERT cannot be used
// in a function that returns a value.
Ref<VylMutableDictionaryRef> aggregateOf(std::initializer_list<VylDictionaryRef> records, int32_t options = Options) {
    Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(options));
    for (VylDictionaryRef r : records) EXPECT_EQ(korvane::_addChannel(aggregate.get(), r, options, nullptr), 0);
    return aggregate;
}

// The mixed aggregate and what processing it gives.
struct Mixed {
    Ref<VylMutableDictionaryRef> temp = tempSample(), cpu = cpuSample(), lat = latSample(), vec = vecSample(),
                                 pending = pendingChannel(), odd = oddSample();
    // Built from the records above, so it must stay declared after them: members are initialized
    // in the order of their declaration.
    Ref<VylMutableDictionaryRef> input =
        aggregateOf({temp.get(), cpu.get(), lat.get(), vec.get(), pending.get(), odd.get()});

    // Files the expected records with the same helper, options and order as the input, so that the
    // two trees can differ only in the records themselves. The last two have no known format and
    // go through passedOn.
    Ref<VylMutableDictionaryRef> expected() const {
        Ref<VylMutableDictionaryRef> t = tempExpected(), c = cpuExpected(), l = latExpected(), v = vecExpected(),
                                     p = passedOn(pending.get(), "Pend"), o = passedOn(odd.get(), "Odd");
        return aggregateOf({t.get(), c.get(), l.get(), v.get(), p.get(), o.get()});
    }
};

class ProcessedSamples : public korvane_test::LeakCheckTest {
protected:
    // Expects success. An error fails the test here, but a null result is left to the caller, who
    // has to check it before use. The error belongs to the caller of
    // KorvaneCreateSamplesProcessed, so it is released even when it was not expected; otherwise
    // the failure would be reported as a leak as well.
    static Ref<VylMutableDictionaryRef> process(VylDictionaryRef samples) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> out(KorvaneCreateSamplesProcessed(samples, &error));
        EXPECT_EQ(error, nullptr);
        VylRelease(error);
        return out;
    }
    // The first record of the processed flat aggregate holding only `record`.
    static Ref<VylMutableDictionaryRef> processOne(VylDictionaryRef record) {
        // Without grouping options the record lies in the channel array at the root, where it can
        // be fetched without walking drivers and groups.
        Ref<VylMutableDictionaryRef> aggregate = aggregateOf({record}, 0);
        Ref<VylMutableDictionaryRef> out = process(aggregate.get());
        VylArrayRef channels = korvane::asArray(VylDictionaryGetValue(out.get(), K::KorvaneChannels));
        EXPECT_EQ(VylArrayGetCount(channels), 1);
        // The record belongs to out, which is dropped on return, so the result needs a reference
        // of its own.
        return Ref<VylMutableDictionaryRef>::retain(
            korvane::asMutableDictionary(VylArrayGetValueAtIndex(channels, 0)));
    }
};

// The arguments are evaluated a second time to print them when the comparison fails, so they must
// not have side effects.
#define EXPECT_VYL_EQ(actual, expected) \
    EXPECT_TRUE(VylEqual(actual, expected)) << "actual:   " << show(actual) << "\nexpected: " << show(expected)

// ---- Tests ------------------------------------------------------------------------------

TEST_F(ProcessedSamples, EveryFormatBecomesAPlainRecordInTheSameTree) {
    Mixed m;
    Ref<VylMutableDictionaryRef> out = process(m.input.get());
    ASSERT_TRUE(out);
    Ref<VylMutableDictionaryRef> expected = m.expected();
    EXPECT_VYL_EQ(out.get(), expected.get());
}

TEST_F(ProcessedSamples, ALevelCarriesKindLevelAndACounterNoKind) {
    Elements e{0x2f, typeWord(KorvaneFormatSimple, 1)};
    e.add(2048);
    Ref<VylMutableDictionaryRef> level =
        makeSample({.name = "MemFree", .unit = UnitWatts, .group = "Memory", .level = true}, e);
    Ref<VylMutableDictionaryRef> r = processOne(level.get());
    ASSERT_TRUE(r);
    // Processing drops the channel information, as checked below, so the mark of a level has to be
    // carried by the Kind key for KorvaneChannelIsLevel to still answer true.
    EXPECT_VYL_EQ(VylDictionaryGetValue(r.get(), K::Kind), K::Level);
    EXPECT_TRUE(KorvaneChannelIsLevel(r.get()));
    EXPECT_EQ(VylDictionaryGetValue(r.get(), K::KorvaneChannelInfo), nullptr);

    Ref<VylMutableDictionaryRef> counter = tempSample();
    Ref<VylMutableDictionaryRef> c = processOne(counter.get());
    ASSERT_TRUE(c);
    // A counter is recognized by the absence of Kind, not by a value of its own.
    EXPECT_EQ(VylDictionaryGetValue(c.get(), K::Kind), nullptr);
    EXPECT_FALSE(KorvaneChannelIsLevel(c.get()));
}

TEST_F(ProcessedSamples, UnitAndUnitsAreOneObjectAndNumbersHaveTheirKinds) {
    Ref<VylMutableDictionaryRef> cpu = cpuSample();
    Ref<VylMutableDictionaryRef> r = processOne(cpu.get());
    ASSERT_TRUE(r);
    const void *unit = VylDictionaryGetValue(r.get(), K::Unit);
    ASSERT_NE(unit, nullptr);
    // Compares pointers: two equal but separate dictionaries would pass the whole-record
    // comparisons elsewhere and fail here.
    EXPECT_EQ(unit, VylDictionaryGetValue(r.get(), K::Units));
    // The stored number type is checked apart from the value: scales and duty cycles are doubles,
    // while transitions, residencies and state IDs are signed 64-bit integers.
    EXPECT_EQ(VylNumberGetType(static_cast<VylNumberRef>(
                  VylDictionaryGetValue(static_cast<VylDictionaryRef>(unit), K::UnitScale))),
              kVylNumberDoubleType);
    auto state0 = static_cast<VylDictionaryRef>(
        VylArrayGetValueAtIndex(static_cast<VylArrayRef>(VylDictionaryGetValue(r.get(), K::StateReport)), 0));
    EXPECT_EQ(VylNumberGetType(static_cast<VylNumberRef>(VylDictionaryGetValue(state0, K::DutyCycle))),
              kVylNumberDoubleType);
    for (VylStringRef k : {K::InTransitions, K::Residency, K::StateID})
        EXPECT_EQ(VylNumberGetType(static_cast<VylNumberRef>(VylDictionaryGetValue(state0, k))),
                  kVylNumberSInt64Type);
}

TEST_F(ProcessedSamples, UnitDictionaries) {
    const struct Case {
        // These two tell apart the ways to have no unit: no channel information, information
        // without a unit word, and a unit word of 0 or NoValue. Each must leave out Unit, Units
        // and UnitLabel alike.
        bool hasInfo, hasUnit;
        uint64_t unit;
        const char *label;  // null: no "Unit" at all
        // False when UnitScale must be absent, as for "hwticks?", which still names a base; scale
        // is then not used.
        bool hasScale;
        // The factor that leads to the base label: one KiB is 1024 * 8 = 8192 b, one ms is 0.001
        // s.
        double scale;
        const char *baseLabel;
    } cases[] = {
        {true, true, UnitWatts, "W", true, 1.0, "W"},
        {true, true, UnitMilliseconds, "ms", true, 0.001, "s"},
        {true, true, 0x09008C0000000000ull, "KiB", true, 8192.0, "b"},
        {true, true, 0x0101000000000000ull, "hwticks?", false, 0, "s"},  // no arithmetic scale
        {true, true, 0x8000007C00000000ull, "m??", true, 0.001, nullptr},  // its base alone is NoValue
        {true, true, 0, nullptr, false, 0, nullptr},                      // unit 0: a plain number
        {true, false, 0, nullptr, false, 0, nullptr},                     // information without a unit
        {false, false, 0, nullptr, false, 0, nullptr},                    // no information
        {true, true, static_cast<uint64_t>(NoValue), nullptr, false, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label ? c.label : "no unit");
        Elements e{0x2a, typeWord(KorvaneFormatSimple, 1)};
        e.add(42);
        Ref<VylMutableDictionaryRef> sample =
            makeSample({.name = "Temp", .hasUnit = c.hasUnit, .unit = c.unit, .hasInfo = c.hasInfo}, e);
        Ref<VylMutableDictionaryRef> r = processOne(sample.get());
        ASSERT_TRUE(r);
        if (!c.label) {
            EXPECT_FALSE(VylDictionaryContainsKey(r.get(), K::Unit));
            EXPECT_FALSE(VylDictionaryContainsKey(r.get(), K::Units));
            EXPECT_FALSE(VylDictionaryContainsKey(r.get(), K::UnitLabel));
            continue;
        }
        // Built key by key, so that a part the case lacks is missing from the expectation too; a
        // surplus key in the result then fails the comparison.
        Ref<VylMutableDictionaryRef> unit(VylDictionaryCreateMutable(nullptr, 0));
        Obj label = s(c.label);
        VylDictionarySetValue(unit.get(), K::UnitLabel, label.get());
        Obj scale = d(c.scale);
        if (c.hasScale) VylDictionarySetValue(unit.get(), K::UnitScale, scale.get());
        Obj base = c.baseLabel ? s(c.baseLabel) : Obj();
        if (base) VylDictionarySetValue(unit.get(), K::BaseUnitLabel, base.get());
        EXPECT_VYL_EQ(VylDictionaryGetValue(r.get(), K::Unit), unit.get());
        EXPECT_EQ(VylDictionaryGetValue(r.get(), K::Unit), VylDictionaryGetValue(r.get(), K::Units));
        EXPECT_VYL_EQ(VylDictionaryGetValue(r.get(), K::UnitLabel), label.get());
    }
}

TEST_F(ProcessedSamples, StatesWithoutPrintableIDsHaveNoName) {
    Elements e{0x2b, typeWord(KorvaneFormatState, 2)};
    e.add(3, 1, 0).add(static_cast<int64_t>(textID("ON")), 2, 0);
    Ref<VylMutableDictionaryRef> sample = makeSample({.name = "Pwr", .unit = 0}, e);
    Ref<VylMutableDictionaryRef> r = processOne(sample.get());
    ASSERT_TRUE(r);
    auto states = static_cast<VylArrayRef>(VylDictionaryGetValue(r.get(), K::StateReport));
    ASSERT_EQ(VylArrayGetCount(states), 2);
    auto s0 = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(states, 0));
    auto s1 = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(states, 1));
    // Transitions, duty cycle, residency and ID. The ID 3 is not printable text, so the fifth key,
    // StateName, is left out instead of holding a placeholder.
    EXPECT_EQ(VylDictionaryGetCount(s0), 4);
    EXPECT_FALSE(VylDictionaryContainsKey(s0, K::StateName));
    Obj on = s("ON"), three = n(3);
    EXPECT_VYL_EQ(VylDictionaryGetValue(s1, K::StateName), on.get());
    EXPECT_VYL_EQ(VylDictionaryGetValue(s0, K::StateID), three.get());
    // All residencies 0: no duty cycle, stored as a not-a-number double.
    auto duty = static_cast<VylNumberRef>(VylDictionaryGetValue(s0, K::DutyCycle));
    // The key for the duty cycle is there even when no share can be computed, since 0 of 0 is
    // undefined.
    double value = 0;
    ASSERT_TRUE(VylNumberIsFloatType(duty));
    VylNumberGetValue(duty, kVylNumberDoubleType, &value);
    EXPECT_TRUE(std::isnan(value));
    EXPECT_FALSE(VylDictionaryContainsKey(r.get(), K::Unit));  // unit word 0
}

TEST_F(ProcessedSamples, UnreadableStatesAreStoredAsNoValue) {
    // The type word says three states, the sample holds two elements: no state reads.
    Elements e{0x2b, typeWord(KorvaneFormatState, 3)};
    e.add(static_cast<int64_t>(textID("ON")), 1, 10).add(static_cast<int64_t>(textID("OFF")), 2, 30);
    Ref<VylMutableDictionaryRef> sample = makeSample({.name = "Pwr", .unit = UnitMilliseconds}, e);
    Ref<VylMutableDictionaryRef> r = processOne(sample.get());
    ASSERT_TRUE(r);
    auto states = static_cast<VylArrayRef>(VylDictionaryGetValue(r.get(), K::StateReport));
    // The length of the report follows the type word and not the elements present, so there are
    // three entries for two elements.
    ASSERT_EQ(VylArrayGetCount(states), 3);
    Obj none = n(NoValue);
    for (VylIndex i = 0; i < 3; ++i) {
        auto state = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(states, i));
        // The ID reads as NoValue, so these entries have no StateName either.
        EXPECT_EQ(VylDictionaryGetCount(state), 4);
        for (VylStringRef k : {K::InTransitions, K::Residency, K::StateID})
            EXPECT_VYL_EQ(VylDictionaryGetValue(state, k), none.get());
        // Starts at 0 so that a call that writes nothing fails the not-a-number check below.
        double duty = 0;
        VylNumberGetValue(static_cast<VylNumberRef>(VylDictionaryGetValue(state, K::DutyCycle)),
                          kVylNumberDoubleType, &duty);
        EXPECT_TRUE(std::isnan(duty));
    }
}

TEST_F(ProcessedSamples, EmptyStateAndHistogramChannelsGetOnlyTheirFormat) {
    Ref<VylMutableDictionaryRef> noStates = makeChannel({.type = typeWord(KorvaneFormatState, 0), .name = "S", .hasInfo = false});
    Ref<VylMutableDictionaryRef> noBuckets = makeChannel({.type = typeWord(KorvaneFormatHistogram, 0), .name = "H", .hasInfo = false});
    Ref<VylMutableDictionaryRef> noArray = makeChannel({.type = typeWord(KorvaneFormatArray, 0), .name = "A", .hasInfo = false});
    const std::pair<VylDictionaryRef, const char *> cases[] = {
        {noStates.get(), "StateReport"}, {noBuckets.get(), "HistogramReport"}, {noArray.get(), "ArrayReport"}};
    for (const auto &[record, format] : cases) {
        Ref<VylMutableDictionaryRef> r = processOne(record);
        // The first letter of the format leads back to the channel name chosen above.
        Obj name = s(format[0] == 'S' ? "S" : format[0] == 'H' ? "H" : "A");
        // The report key itself is missing from the expectation: a channel without states, buckets
        // or array elements gets no empty list.
        Ref<VylMutableDictionaryRef> expected =
            dict({{K::DriverName, s(DriverNameText)}, {K::ChannelName, name}, {K::Format, s(format)}});
        EXPECT_VYL_EQ(r.get(), expected.get());
    }
}

TEST_F(ProcessedSamples, BucketsWithoutReadableBoundsLeaveTheBoundsOut) {
    Ref<VylMutableDictionaryRef> sample = latSample(1);  // configuration for the first bucket only
    Ref<VylMutableDictionaryRef> r = processOne(sample.get());
    // Bucket 0 keeps its bounds 0 and 10; just bucket 1 loses them.
    Ref<VylMutableDictionaryRef> expected = latExpected(false);
    EXPECT_VYL_EQ(r.get(), expected.get());
}

TEST_F(ProcessedSamples, KeysTheRecordHoldsAlreadyKeepTheirValues) {
    Ref<VylMutableDictionaryRef> sample = tempSample();
    Obj custom = s("Custom"), seven = n(7);
    // Both keys are set before processing, which would otherwise write "SimpleReport" and 42
    // there. The remaining keys must still be added as usual.
    VylDictionarySetValue(sample.get(), K::Format, custom.get());
    VylDictionarySetValue(sample.get(), K::SimpleReport, seven.get());
    Ref<VylMutableDictionaryRef> r = processOne(sample.get());
    Ref<VylMutableDictionaryRef> expected = tempExpected();
    VylDictionarySetValue(expected.get(), K::Format, custom.get());
    VylDictionarySetValue(expected.get(), K::SimpleReport, seven.get());
    EXPECT_VYL_EQ(r.get(), expected.get());
}

TEST_F(ProcessedSamples, TheInputIsLeftAsItWasAndCallsRepeat) {
    Mixed m;
    // Built the same way and not processed, as the yardstick for the input after the calls.
    // Comparing m with itself would hide a change made in place.
    Mixed pristine;
    Ref<VylMutableDictionaryRef> first = process(m.input.get());
    Ref<VylMutableDictionaryRef> second = process(m.input.get());
    ASSERT_TRUE(first && second);
    // Each call gives a new aggregate, so a caller may change one result without touching the
    // other.
    EXPECT_NE(first.get(), second.get());
    EXPECT_VYL_EQ(first.get(), second.get());
    EXPECT_VYL_EQ(m.input.get(), pristine.input.get());
    // The record itself is checked too: it must keep its raw elements and must not have gained the
    // name that processing adds to its output.
    EXPECT_TRUE(VylDictionaryContainsKey(m.temp.get(), K::RawElements));
    EXPECT_FALSE(VylDictionaryContainsKey(m.temp.get(), K::ChannelName));
    Ref<VylMutableStringRef> text(KorvaneSampleCopyDescription(m.temp.get(), 0, nullptr));
    // The unprocessed sample can still be described from its raw elements. The 28 spaces and the
    // four letters of Temp fill a column of 32.
    EXPECT_EQ(korvane_test::text(text.get()), std::string(28, ' ') + "Temp = {           42 W }\n");
}

TEST_F(ProcessedSamples, AnAggregateWithoutChannelsGivesACopyOfItself) {
    Ref<VylMutableDictionaryRef> empty(KorvaneCreateAggregate(Options | KorvaneQueryOptLogErrors));
    Ref<VylMutableDictionaryRef> out = process(empty.get());
    ASSERT_TRUE(out);
    // Even with nothing to convert the result is a separate object, not the input handed back.
    EXPECT_NE(out.get(), empty.get());
    EXPECT_VYL_EQ(out.get(), empty.get());

    // Levels without records, and keys a caller keeps at the root, are carried over too.
    Ref<VylMutableDictionaryRef> levels = dict(
        {{K::QueryOpts, n(1)}, {VYLSTR("Note"), s("kept")}, {K::KorvaneChannels, arr({})},
         {K::KorvaneDrivers, obj(dict({{VYLSTR("D"), obj(dict({{K::KorvaneChannels, arr({})}}))}}))}});
    Ref<VylMutableDictionaryRef> copy = process(levels.get());
    ASSERT_TRUE(copy);
    EXPECT_VYL_EQ(copy.get(), levels.get());
}

TEST_F(ProcessedSamples, ASimpleSampleWithoutValueFailsTheCall) {
    Elements e{0x2a, typeWord(KorvaneFormatSimple, 2)};
    e.add(1).add(2);  // two elements: the simple value reads NoValue
    Ref<VylMutableDictionaryRef> bad = makeSample({.name = "Temp", .unit = UnitWatts}, e);
    Ref<VylMutableDictionaryRef> good = cpuSample();
    // The good record is added first, so that one record can already be converted when the bad one
    // fails. The call still has to give null, and the leak check of the base class covers what was
    // built until then.
    Ref<VylMutableDictionaryRef> aggregate = aggregateOf({good.get(), bad.get()}, 0);

    VylErrorRef error = nullptr;
    EXPECT_EQ(KorvaneCreateSamplesProcessed(aggregate.get(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(VylErrorGetCode(error), 1);
    Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    EXPECT_EQ(text(reason.get()), "error processing simple report sample");
    VylRelease(error);
    // The error pointer is optional; without it the null result is the sign of failure.
    EXPECT_EQ(KorvaneCreateSamplesProcessed(aggregate.get(), nullptr), nullptr);
    EXPECT_TRUE(VylDictionaryContainsKey(bad.get(), K::RawElements));
}

TEST_F(ProcessedSamples, AMalformedAggregateOrNoneGivesNullWithAnError) {
    Ref<VylMutableDictionaryRef> malformed = dict({{K::KorvaneChannels, s("not an array")}});
    // The code tells an aggregate of the wrong shape from no aggregate at all. Neither case gets
    // as far as converting a record, so the reasons name no report format.
    struct Case {
        VylDictionaryRef samples;
        int64_t code;
        const char *reason;
    } cases[] = {{malformed.get(), KorvaneStatusError, "createVylErr() passed a NULL string!"},
                 {nullptr, KorvaneStatusBadArgument, "bad argument"}};
    for (const Case &c : cases) {
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneCreateSamplesProcessed(c.samples, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(VylErrorGetCode(error), c.code);
        Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
        EXPECT_EQ(text(reason.get()), c.reason);
        VylRelease(error);
    }
}

TEST_F(ProcessedSamples, AllocationFailuresFailTheWholeCallAndLeakNothing) {
    Mixed m;
    // Made before the sweep starts, so that the injected failures cannot hit the building of the
    // expectation.
    Ref<VylMutableDictionaryRef> expected = m.expected();
    // The bucket bounds table is built ahead: a bounds table that cannot be built reads as
    // bounds that cannot be read, which leaves them out instead of failing.
    ASSERT_EQ(KorvaneHistogramGetBucketBounds(m.lat.get(), 0, nullptr, nullptr), 0);
    // Gathers the texts over the whole sweep, because one run shows just the failure it met. Which
    // of them have to appear is checked afterwards.
    std::set<std::string> reasons;
    const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> out(KorvaneCreateSamplesProcessed(m.input.get(), &error));
        // Asked after the call, since it tells whether an allocation failed during it. A failure
        // must give null and an error, never a partial result; a run without one must give the
        // complete expected tree.
        if (fired()) {
            EXPECT_EQ(out.get(), nullptr);
            // Leaves just the lambda on failure, not the test, so the sweep goes on.
            ASSERT_NE(error, nullptr);
            Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
            if (VylErrorGetCode(error) == KorvaneStatusError) {
                // The copy of the aggregate could not be made.
                EXPECT_EQ(text(reason.get()), "createVylErr() passed a NULL string!");
            } else {
                EXPECT_EQ(VylErrorGetCode(error), 1);
                reasons.insert(text(reason.get()));
            }
        } else {
            EXPECT_VYL_EQ(out.get(), expected.get());
            EXPECT_EQ(error, nullptr);
        }
        VylRelease(error);
    });
    // Without a lower limit, a sweep that ended early would pass with little of the processing
    // tried.
    EXPECT_GT(made, 50);
    // Each format's failure names its format; a record of no format its own text.
    for (const char *r : {"error processing simple report sample", "error processing state report sample",
                          "error processing histogram report sample", "error processing array report sample",
                          "error processing sample"})
        EXPECT_TRUE(reasons.count(r)) << "never produced: " << r;
    Mixed pristine;
    // Repeats the bounds call made on m.lat before the sweep, so that both inputs have had the
    // same preparation and a difference can only come from the sweep.
    ASSERT_EQ(KorvaneHistogramGetBucketBounds(pristine.lat.get(), 0, nullptr, nullptr), 0);
    EXPECT_VYL_EQ(m.input.get(), pristine.input.get());
}

}  // namespace
