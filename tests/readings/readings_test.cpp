// Readings from one and from two samples of fixture drivers: counters, levels, the reset rule,
// states, histograms with percentiles, arrays, identities and channels that come and go.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "qel/QelWire.h"
#include "fixture.h"
#include "readings/memory.h"
#include "readings/readings.h"

using namespace readings_test;
using korvane::readings::Kind;
using korvane::readings::Number;
using korvane::readings::Reading;
using korvane::readings::Table;

namespace {

// The ID shows up again in hexadecimal in the driver's label, "Sim <id 0x77>".
constexpr uint64_t Driver = 0x77;

std::string show(Number n) { return n ? std::to_string(*n) : "none"; }
// Compares through same() and prints both sides on failure. The arguments are evaluated a second
// time for the message, so they must be free of side effects. same() may be defined further down
// because the name is looked up only where the macro is expanded.
#define EXPECT_NUMBER(actual, expected) \
    EXPECT_TRUE(same(actual, expected)) << #actual ": " << show(actual) << ", expected " << show(expected)
bool same(Number a, Number b) {
    // Two missing numbers match; a missing number and 0 do not.
    if (!a || !b) return !a && !b;
    // The tolerance is relative: around 3072 it is about 3e-9. An expected 0 therefore accepts
    // only an exact 0.
    return *a == *b || std::fabs(*a - *b) <= 1e-12 * std::max(std::fabs(*a), std::fabs(*b));
}

class ReadingsTest : public RegistryTest {
protected:
    // The reading of the only channel of a fresh table after samples with values `before`,
    // `after` of a simple channel of `unit` (a level when `level`).
    struct Pair {
        // Copies of the reading's fields, because the table they come from ends with simple().
        Number value, change, rate;
        bool reset;
    };
    // Runs one complete round for a single channel: publish, subscribe, set and sample twice, then
    // read the two samples as an interval. The length of the interval is an argument and not
    // measured, so the expected rates are exact.
    Pair simple(uint64_t unit, bool level, int64_t before, int64_t after, double seconds) {
        publish("Sim", Driver, {{.group = "G", .unit = unit, .level = level, .channels = {{1, type(1, 1), "c"}}}});
        Subscribed s;
        set(Driver, 1, 0, before);
        vyl::Ref<VylMutableDictionaryRef> a = s.sample();
        set(Driver, 1, 0, after);
        vyl::Ref<VylMutableDictionaryRef> b = s.sample();
        Table table(s.subscribed.get());
        table.read(a.get(), b.get(), seconds);
        // A reference into the table; it holds as long as the table does and shows whatever was
        // read last.
        const Reading &r = table[0].reading;
        EXPECT_TRUE(r.present);
        Pair out{r.value, r.change, r.rate, r.reset};
        // Puts the registry back to hub-only so that the next case can publish the same driver ID
        // with another unit or kind.
        QelProviderResetRegistry();
        QelProviderInstallHub();
        return out;
    }
};

TEST_F(ReadingsTest, SimpleCountersAndLevelsOverAnInterval) {
    // Values and changes are expected in the base unit. KiB from 1 to 3 gives 3 x 1024 = 3072 and
    // a change of 2048; 250 ms to 750 ms over 0.5 s gives 0.75 s, a change of 0.5 s and a rate of
    // 1. A counter that falls from 500 to 20 is taken as restarted: its change is the new value
    // 20, and over 2 s the rate is 10.
    const struct {
        const char *what;
        uint64_t unit;
        bool level;
        int64_t before, after;
        double seconds;
        // An empty Number, written {}, means that the reading must be absent, not zero.
        Number value, change, rate;
        bool reset;
    } cases[] = {
        {"plain counter", Plain, false, 100, 250, 2, 250, 150, 75, false},
        {"counter without unit", NoUnit, false, 7, 9, 1, 9, 2, 2, false},
        {"KiB to bytes", KiB, false, 1, 3, 1, 3072, 2048, 2048, false},
        {"ms to seconds", Milliseconds, false, 250, 750, 0.5, 0.75, 0.5, 1.0, false},
        {"unchanged", Plain, false, 42, 42, 1, 42, 0, 0, false},
        {"reset: rate of the new value", Plain, false, 500, 20, 2, 20, 20, 10, true},
        {"reset to zero", Bytes, false, 500, 0, 2, 0, 0, 0, true},
        {"no value now", Plain, false, 5, NoValue, 1, {}, {}, {}, false},
        {"no value before", Plain, false, NoValue, 5, 1, 5, {}, {}, false},
        {"hardware ticks cannot be converted", HwTicks, false, 1, 2, 1, {}, {}, {}, false},
        {"level: its reading, no change", KiB, true, 10, 4, 1, 4096, {}, {}, false},
        {"negative level in milli-Celsius", MilliCelsius, true, 1000, -5500, 1, -5.5, {}, {}, false},
        {"zero-length interval has no rate", Plain, false, 1, 2, 0, 2, 1, {}, false},
    };
    for (const auto &c : cases) {
        // Names the case in failure messages, since the checks below are shared by all of them.
        SCOPED_TRACE(c.what);
        Pair p = simple(c.unit, c.level, c.before, c.after, c.seconds);
        EXPECT_NUMBER(p.value, c.value);
        EXPECT_NUMBER(p.change, c.change);
        EXPECT_NUMBER(p.rate, c.rate);
        EXPECT_EQ(p.reset, c.reset);
    }
}

// Reads with a single sample, where there is nothing to subtract from: a counter gives its running
// total, a level its value (8 KiB as 8192 bytes), and change and rate stay empty.
TEST_F(ReadingsTest, OneSampleGivesTotalsAndLevelsWithoutChange) {
    publish("Sim", Driver, {{.group = "Net", .subgroup = "eth0", .unit = Bytes, .channels = {{1, type(1, 1), "rx"}}},
                            {.group = "Mem", .unit = KiB, .level = true, .channels = {{2, type(1, 1), "free"}}}});
    Subscribed s;
    set(Driver, 1, 0, 123456);
    set(Driver, 2, 0, 8);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    Table table(s.subscribed.get());
    table.read(a.get());
    ASSERT_EQ(table.size(), 2u);
    // Looks the channels up by driver and channel ID, so the test does not depend on the table's
    // order.
    const size_t rx = table.find(int64_t(Driver), 1), free = table.find(int64_t(Driver), 2);
    // find() answers size() for an unknown channel, so these assertions must come before the
    // results are used as indexes.
    ASSERT_LT(rx, 2u);
    ASSERT_LT(free, 2u);
    EXPECT_FALSE(table[rx].reading.interval);
    EXPECT_NUMBER(table[rx].reading.value, 123456.0);
    EXPECT_NUMBER(table[rx].reading.change, Number());
    EXPECT_NUMBER(table[rx].reading.rate, Number());
    EXPECT_NUMBER(table[free].reading.value, 8192.0);
    // Channel 3 was not published, which shows the not-found answer.
    EXPECT_EQ(table.find(int64_t(Driver), 3), table.size());
}

// Identities are filled in when the table is built from the subscribed channels; no sample is
// taken in this test.
TEST_F(ReadingsTest, IdentityOfAChannel) {
    publish("Sim", Driver,
            {{.group = "Memory", .subgroup = "Usage", .unit = KiB, .level = true, .channels = {{5, type(1, 1, 2), "MemFree"}}},
             {.group = "Other", .unit = NoUnit, .channels = {{6, type(1, 1), ""}}}});
    Subscribed s;
    Table table(s.subscribed.get());
    ASSERT_EQ(table.size(), 2u);
    const auto &id = table[table.find(int64_t(Driver), 5)].identity;
    // The label joins the published name and the driver ID.
    EXPECT_EQ(id.driver, "Sim <id 0x77>");
    EXPECT_EQ(id.driverID, 0x77);
    EXPECT_EQ(id.channelID, 5);
    EXPECT_EQ(id.group, "Memory");
    EXPECT_EQ(id.subgroup, "Usage");
    EXPECT_EQ(id.name, "MemFree");
    // The unit stays the published word, KiB, while baseUnit names the one that readings are
    // converted to.
    EXPECT_EQ(id.unit, KiB);
    EXPECT_EQ(id.unitLabel, "KiB");
    EXPECT_EQ(id.baseUnit, "B");
    EXPECT_EQ(id.kind, Kind::Level);
    EXPECT_EQ(id.format, KorvaneFormatSimple);
    // Comes from the third argument of type(), held in bits 16 to 31 of the type word.
    EXPECT_EQ(id.categories, 2);
    // Only the channel's name and the absence of line breaks are fixed; the rest of the wording
    // may change without breaking the test.
    EXPECT_NE(id.description.find("MemFree"), std::string::npos) << id.description;
    EXPECT_EQ(id.description.find('\n'), std::string::npos);
    const auto &other = table[table.find(int64_t(Driver), 6)].identity;
    // This group publishes no unit key, so both labels are empty strings.
    EXPECT_EQ(other.unitLabel, "");
    EXPECT_EQ(other.baseUnit, "");
    // No kind was published for this group, which makes its channel a counter.
    EXPECT_EQ(other.kind, Kind::Counter);
    EXPECT_EQ(std::string(korvane::readings::kindName(other.kind)), "counter");
    EXPECT_EQ(std::string(korvane::readings::formatName(other.format)), "simple");
}

// Follows three states over one interval. The reset rule applies to each state by itself: user and
// idle give differences, while irq fell and gives its new values, yet the reading as a whole is
// flagged as reset.
TEST_F(ReadingsTest, StatesShareTheIntervalWithTheResetRule) {
    publish("Sim", Driver, {{.group = "CPU", .unit = Milliseconds, .channels = {{1, type(2, 3), "cpu"}}}});
    Subscribed s;
    // The ASCII letters of the name make up the ID, the first letter in the highest byte in use:
    // 0x69, 0x72, 0x71 spell irq. The readings turn it back into the name.
    const int64_t user = 0x75736572, idle = 0x69646c65, odd = 0x697271;  // "user", "idle", "irq"
    set(Driver, 1, 0, user, 5, 10);
    set(Driver, 1, 1, idle, 7, 20);
    set(Driver, 1, 2, odd, 9, 1000);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    set(Driver, 1, 0, user, 6, 15);
    set(Driver, 1, 1, idle, 9, 40);
    set(Driver, 1, 2, odd, 1, 75);  // went backwards: reset, its new values count
    vyl::Ref<VylMutableDictionaryRef> b = s.sample();
    Table table(s.subscribed.get());
    // The residencies gained are 15 - 10 = 5 ms, 40 - 20 = 20 ms and, after the reset, 75 ms. They
    // add up to 100 ms, exactly the 0.1 s passed here, so share and ofInterval come out equal.
    table.read(a.get(), b.get(), 0.1);
    const Reading &r = table[0].reading;
    ASSERT_EQ(r.states.size(), 3u);
    EXPECT_TRUE(r.reset);
    const struct {
        const char *name;
        // share is a state's part of all the states' residency; ofInterval is its part of the
        // elapsed time.
        Number residency, transitions, share, ofInterval;
    } expected[] = {
        {"user", 0.005, 1, 0.05, 0.05},
        {"idle", 0.020, 2, 0.20, 0.20},
        {"irq", 0.075, 1, 0.75, 0.75},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(r.states[i].name, expected[i].name);
        EXPECT_NUMBER(r.states[i].residency, expected[i].residency);
        EXPECT_NUMBER(r.states[i].transitions, expected[i].transitions);
        EXPECT_NUMBER(r.states[i].share, expected[i].share);
        EXPECT_NUMBER(r.states[i].ofInterval, expected[i].ofInterval);
    }
    // One sample: totals since the start, and each state's share of them (its duty cycle).
    table.read(b.get());
    EXPECT_NUMBER(table[0].reading.states[1].residency, 0.040);
    EXPECT_NUMBER(table[0].reading.states[1].transitions, 9.0);
    // The totals in the second sample are 15 + 40 + 75 = 130 ms, of which idle has 40.
    EXPECT_NUMBER(table[0].reading.states[1].share, 40.0 / 130.0);
    // A single sample has no interval to divide by.
    EXPECT_NUMBER(table[0].reading.states[1].ofInterval, Number());
}

// The two states swap elements between the samples. Paired by position, user's 15 ms would be set
// against idle's 20 ms and look like a reset; paired by ID, both states simply grow.
TEST_F(ReadingsTest, StatesThatChangedPlacesArePairedByID) {
    publish("Sim", Driver, {{.group = "CPU", .unit = Milliseconds, .channels = {{1, type(2, 2), "cpu"}}}});
    Subscribed s;
    const int64_t user = 0x75736572, idle = 0x69646c65;
    set(Driver, 1, 0, user, 1, 10);
    set(Driver, 1, 1, idle, 2, 20);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    set(Driver, 1, 0, idle, 3, 50);
    set(Driver, 1, 1, user, 4, 15);
    vyl::Ref<VylMutableDictionaryRef> b = s.sample();
    Table table(s.subscribed.get());
    table.read(a.get(), b.get(), 1);
    const Reading &r = table[0].reading;
    ASSERT_EQ(r.states.size(), 2u);
    // The states come in the order of the current sample, so idle is first now.
    EXPECT_EQ(r.states[0].name, "idle");
    // 50 - 20 = 30 ms; the transitions go from 2 to 3.
    EXPECT_NUMBER(r.states[0].residency, 0.030);
    EXPECT_NUMBER(r.states[0].transitions, 1.0);
    EXPECT_EQ(r.states[1].name, "user");
    // 15 - 10 = 5 ms; the transitions go from 1 to 4.
    EXPECT_NUMBER(r.states[1].residency, 0.005);
    EXPECT_NUMBER(r.states[1].transitions, 3.0);
    EXPECT_FALSE(r.reset);
}

// Takes a histogram through an interval, its percentiles, an interval without hits and a single
// sample. The words set for a bucket are count, minimum, maximum and sum, and a bucket without
// hits has no minimum or maximum.
TEST_F(ReadingsTest, HistogramCountsBucketsAndPercentiles) {
    // Four linear buckets of 10 ns: (0,10], (10,20], (20,30], (30,40].
    publish("Sim", Driver,
            {{.group = "Hub", .unit = Nanoseconds, .config = buckets(10, 0, 4), .channels = {{1, type(3, 4), "lat"}}}});
    Subscribed s;
    set(Driver, 1, 0, 0, NoValue, NoValue, 0);
    set(Driver, 1, 1, 2, 11, 12, 23);
    set(Driver, 1, 2, 0, NoValue, NoValue, 0);
    set(Driver, 1, 3, 0, NoValue, NoValue, 0);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    set(Driver, 1, 0, 1, 5, 5, 5);
    set(Driver, 1, 1, 4, 11, 19, 53);
    set(Driver, 1, 2, 3, 21, 29, 75);
    set(Driver, 1, 3, 0, NoValue, NoValue, 0);
    vyl::Ref<VylMutableDictionaryRef> b = s.sample();
    Table table(s.subscribed.get());
    table.read(a.get(), b.get(), 2);
    const Reading &r = table[0].reading;
    ASSERT_EQ(r.buckets.size(), 4u);
    // The buckets gain 1, 4 - 2 = 2, 3 and 0 hits, 6 in total, which over 2 s makes 3 per second.
    EXPECT_NUMBER(r.count, 6.0);
    EXPECT_NUMBER(r.countRate, 3.0);
    // Bucket 1 adds 53 - 23 = 30; the other two had a sum of 0 before.
    EXPECT_NUMBER(r.sum, 110e-9);  // 5 + 30 + 75 ns
    const double counts[] = {1, 2, 3, 0};
    for (size_t i = 0; i < 4; ++i) {
        // Bounds follow from the configuration and are converted to seconds: bucket i runs from i
        // x 10 ns to (i + 1) x 10 ns.
        EXPECT_NUMBER(r.buckets[i].low, i * 10e-9);
        EXPECT_NUMBER(r.buckets[i].high, (i + 1) * 10e-9);
        EXPECT_NUMBER(r.buckets[i].count, counts[i]);
    }
    // The rank is q times the count, and the value is interpolated inside the bucket where that
    // rank falls. For 0.99 it is 5.94; the first two buckets hold 3 hits, so 2.94 of bucket 2's 3
    // hits are needed, 98% of the way from 20 to 30 ns. A q outside 0 to 1, or not a number, gives
    // no value.
    const struct {
        double q;
        Number value;
    } percentiles[] = {
        {0.0, 0.0},         // the first bucket that counted, from its low bound
        {0.5, 20e-9},       // rank 3: the end of bucket 1
        {0.99, 29.8e-9},    // rank 5.94: 98% into bucket 2
        {1.0, 30e-9},
        {-0.1, {}},
        {1.5, {}},
        {std::nan(""), {}},
    };
    for (const auto &p : percentiles) {
        SCOPED_TRACE(p.q);
        EXPECT_NUMBER(r.percentile(p.q), p.value);
    }
    // An interval without hits has no percentiles; one sample reads totals.
    table.read(b.get(), b.get(), 1);
    // The same sample on both sides leaves zero hits, so the count is 0 while a percentile has
    // nothing to rank and is absent.
    EXPECT_NUMBER(table[0].reading.count, 0.0);
    EXPECT_NUMBER(table[0].reading.percentile(0.5), Number());
    table.read(b.get());
    // Totals of the second sample alone: 1 + 4 + 3 + 0.
    EXPECT_NUMBER(table[0].reading.count, 8.0);
    EXPECT_NUMBER(table[0].reading.buckets[1].count, 4.0);
}

// The channel has three elements but the configuration describes two. The third bucket still
// counts its hits, yet without bounds no value can be placed in it.
TEST_F(ReadingsTest, HistogramBucketsWithoutBoundsGiveNoPercentileThere) {
    // Two buckets configured for three.
    publish("Sim", Driver,
            {{.group = "Hub", .unit = Plain, .config = buckets(10, 0, 2), .channels = {{1, type(3, 3), "lat"}}}});
    Subscribed s;
    set(Driver, 1, 0, 1, 1, 1, 1);
    set(Driver, 1, 1, 0, NoValue, NoValue, 0);
    set(Driver, 1, 2, 5, 99, 99, 495);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    Table table(s.subscribed.get());
    table.read(a.get());
    const Reading &r = table[0].reading;
    EXPECT_NUMBER(r.buckets[2].low, Number());
    EXPECT_NUMBER(r.buckets[2].high, Number());
    // There are 6 hits in all, so 0.1 gives rank 0.6, which falls in the first bucket: 60% of the
    // way from 0 to 10.
    EXPECT_NUMBER(r.percentile(0.1), 6.0);  // rank 0.6 of 1 hit in (0, 10]
    // Rank 3 lies past the single hit of bucket 0, among the five hits of the bucket without
    // bounds.
    EXPECT_NUMBER(r.percentile(0.5), Number());
}

// An array channel packs four values into an element, so type(4, 2) has room for eight. Missing
// values at the end are padding and get cut off; one in the middle must stay, or the values after
// it would move to other positions.
TEST_F(ReadingsTest, ArraysHoldExactlyTheirValues) {
    publish("Sim", Driver,
            {{.group = "Memory", .subgroup = "Free blocks", .unit = Plain, .level = true, .channels = {{1, type(4, 2), "zone"}}},
             {.group = "Counters", .unit = Plain, .channels = {{2, type(4, 1), "ops"}}}});
    Subscribed s;
    set(Driver, 1, 0, 1, 2, NoValue, 4);
    set(Driver, 1, 1, 5, NoValue, NoValue, NoValue);  // one value and three of padding
    set(Driver, 2, 0, 10, 20, 30, 40);
    vyl::Ref<VylMutableDictionaryRef> a = s.sample();
    set(Driver, 2, 0, 15, 20, 3, 40);
    vyl::Ref<VylMutableDictionaryRef> b = s.sample();
    Table table(s.subscribed.get());
    table.read(a.get(), b.get(), 2);
    const Reading &zone = table[table.find(int64_t(Driver), 1)].reading;
    // Eight slots less the three of padding at the end.
    ASSERT_EQ(zone.values.size(), 5u);
    // The third value is missing but keeps its place between 2 and 4.
    const Number values[] = {1, 2, {}, 4, 5};
    for (size_t i = 0; i < 5; ++i) EXPECT_NUMBER(zone.values[i], values[i]);
    // Levels have no change, so both vectors are empty instead of being filled with missing
    // numbers.
    EXPECT_TRUE(zone.changes.empty());  // a level
    EXPECT_TRUE(zone.rates.empty());
    const Reading &ops = table[table.find(int64_t(Driver), 2)].reading;
    ASSERT_EQ(ops.changes.size(), 4u);
    ASSERT_EQ(ops.rates.size(), 4u);
    // The reset rule works value by value: 15 - 10 = 5, two values are unchanged, and the one that
    // fell counts as its new value, 3.
    const Number changes[] = {5, 0, 3, 0};  // 30 -> 3 is a reset
    const Number rates[] = {2.5, 0, 1.5, 0};  // over 2 s
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NUMBER(ops.changes[i], changes[i]);
        EXPECT_NUMBER(ops.rates[i], rates[i]);
    }
    // One restarted value is enough to flag the whole reading.
    EXPECT_TRUE(ops.reset);
}

// A channel needs a value in both samples to be present in an interval. The table here knows two
// channels, while the first sample was taken by a subscription made before the second driver was
// published.
TEST_F(ReadingsTest, ChannelsMissingFromASampleAreNotPresent) {
    publish("Sim", Driver, {{.group = "G", .channels = {{1, type(1, 1), "a"}}}});
    set(Driver, 1, 0, 1);
    Subscribed before;
    vyl::Ref<VylMutableDictionaryRef> a = before.sample();
    // A driver that appears: a new discovery and subscription see both.
    publish("Late", Driver + 1, {{.group = "G", .channels = {{2, type(1, 1), "b"}}}});
    set(Driver, 1, 0, 2);
    set(Driver + 1, 2, 0, 10);
    Subscribed after;
    vyl::Ref<VylMutableDictionaryRef> b = after.sample();
    // Built from the later subscription, so it has a row for the late channel even when a sample
    // lacks it.
    Table table(after.subscribed.get());
    ASSERT_EQ(table.size(), 2u);
    const size_t old = table.find(int64_t(Driver), 1), late = table.find(int64_t(Driver + 1), 2);
    table.read(a.get(), b.get(), 1);
    EXPECT_TRUE(table[old].reading.present);
    // The counter of the first driver went from 1 to 2.
    EXPECT_NUMBER(table[old].reading.change, 1.0);
    EXPECT_FALSE(table[late].reading.present);  // joins at its next interval
    EXPECT_NUMBER(table[late].reading.value, Number());
    // The samples are swapped, so the late channel is in the previous one and missing from the
    // current one.
    table.read(b.get(), a.get(), 1);  // gone from the current sample
    EXPECT_FALSE(table[late].reading.present);
    // With the late channel in both samples it becomes present, and an unchanged counter has a
    // change of 0, not a missing one.
    table.read(b.get(), b.get(), 1);
    EXPECT_TRUE(table[late].reading.present);
    EXPECT_NUMBER(table[late].reading.change, 0.0);
}

// Plain conversions that publish no driver, hence a TEST without the registry fixture.
TEST(ReadingsConversion, BaseUnitsThroughTheLibrarysScale) {
    using korvane::readings::baseUnitOf;
    using korvane::readings::toBase;
    // Scaled units of one quantity lead to the same base unit, so their readings can be compared.
    EXPECT_EQ(baseUnitOf(KiB), Bytes);
    EXPECT_EQ(baseUnitOf(9ull << 56), Bytes);  // bits are given as bytes
    EXPECT_EQ(baseUnitOf(Milliseconds), 1ull << 56);
    // A missing unit stays missing and is not turned into Plain.
    EXPECT_EQ(baseUnitOf(NoUnit), NoUnit);
    // 16 bits are 2 bytes.
    EXPECT_NUMBER(toBase(16, 9ull << 56), 2.0);
    EXPECT_NUMBER(toBase(-3, KiB), -3072.0);
    // A missing value must not be scaled as if it were a number.
    EXPECT_NUMBER(toBase(NoValue, KiB), Number());
    // A value at the far negative end still counts as a number and goes through as a double.
    EXPECT_NUMBER(toBase(INT64_MIN + 1, Plain), double(INT64_MIN + 1));
    // Ticks carry the time quantity in their top byte but have no conversion to seconds, so the
    // result is absent.
    EXPECT_NUMBER(toBase(5, HwTicks), Number());
    // Without a unit the number passes unchanged.
    EXPECT_NUMBER(toBase(5, NoUnit), 5.0);
}

}  // namespace

namespace {

// Every runtime allocation of building a table and reading an interval may fail: the readings
// then lack what could not be read, and nothing is left behind.
TEST_F(ReadingsTest, AllocationFailuresLeaveNothingBehind) {
    // One driver with a state, a simple and a histogram channel, so the sweep goes through the
    // reading of three formats.
    publish("Sim", Driver,
            {{.group = "CPU", .unit = Milliseconds, .channels = {{1, type(2, 2), "cpu"}}},
             {.group = "Net", .subgroup = "eth0", .unit = Bytes, .channels = {{2, type(1, 1), "eth0 rx"}}},
             {.group = "Hub", .unit = Nanoseconds, .config = buckets(10, 0, 2), .channels = {{3, type(3, 2), "lat"}}}});
    set(Driver, 1, 0, 0x75736572, 1, 10);
    set(Driver, 1, 1, 0x69646c65, 1, 20);
    set(Driver, 2, 0, 100);
    set(Driver, 3, 0, 1, 5, 5, 5);
    set(Driver, 3, 1, 0, NoValue, NoValue, 0);
    Subscribed s;
    // Both samples are taken before the sweep; the allocations that fail are those of discovery,
    // building the table and reading.
    vyl::Ref<VylMutableDictionaryRef> a = s.sample(), b = s.sample();
    // The getters' caches (names, labels, bounds) are made once in the records that live on.
    Table(s.subscribed.get()).read(a.get(), b.get(), 1);
    // Starts at 0, so the check after the sweep also fails if no run gets through without a
    // failure.
    size_t complete = 0;
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        vyl::Ref<VylMutableDictionaryRef> copy(KorvaneCopyAllChannels(0, nullptr));
        // Discovery itself can fail and return null; the table is then built from the existing
        // subscription so that reading is still exercised.
        Table table(copy ? copy.get() : s.subscribed.get());
        table.read(a.get(), b.get(), 1);
        // Asked once the table has been built and read, because the answer decides whether this
        // run may be held to a full result.
        const bool failed = fired();
        if (!failed) {
            complete = table.size();
            // Checked only in a run without a failure: otherwise the channel could be missing and
            // find() would give an index past the end.
            EXPECT_TRUE(table[table.find(int64_t(Driver), 2)].reading.present);
        }
    });
    // The state, the simple and the histogram channel.
    EXPECT_EQ(complete, 3u);
    EXPECT_GT(allocations, 20);  // discovery and the descriptions at least
}

}  // namespace

namespace {

// The full state names of a record's channel information: [ID, name] pairs; a pair of other
// kinds, an empty name or a second name for one ID is passed over.
using StateNamesTest = korvane_test::LeakCheckTest;
// Builds the record by hand, since legendGroup() can only produce pairs of a number and a string.
// The state names sit in the channel information, which in turn sits in the record.
TEST_F(StateNamesTest, ReadFromTheChannelInformation) {
    auto pair = [](const void *id, const void *name) {
        const void *items[] = {id, name};
        return vyl::Ref<VylArrayRef>(VylArrayCreate(nullptr, items, 2));
    };
    vyl::Ref<VylNumberRef> one(number(1)), two(number(2));
    vyl::Ref<VylStringRef> first(text("guest_nice")), second(text("haltpoll idle")), empty(text(""));
    // In order: a good name for ID 1, a pair with its kinds swapped, an empty name for ID 2, a
    // second name for ID 1, and a good name for ID 2. The empty name does not use up ID 2, so the
    // last pair still counts.
    vyl::Ref<VylArrayRef> pairs[] = {pair(one.get(), first.get()), pair(first.get(), one.get()), pair(two.get(), empty.get()),
                                  pair(one.get(), second.get()), pair(two.get(), second.get())};
    // The sixth item is a bare number where a pair is expected, and it has to be passed over too.
    const void *items[] = {pairs[0].get(), pairs[1].get(), pairs[2].get(), pairs[3].get(), pairs[4].get(), one.get()};
    vyl::Ref<VylArrayRef> list(VylArrayCreate(nullptr, items, 6));
    const void *infoKeys[] = {VYLSTR(kQelLegendStateNamesKey)};
    const void *infoValues[] = {list.get()};
    vyl::Ref<VylDictionaryRef> info(VylDictionaryCreate(nullptr, infoKeys, infoValues, 1));
    const void *keys[] = {VYLSTR(kQelLegendChannelInfoKey)};
    const void *values[] = {info.get()};
    vyl::Ref<VylDictionaryRef> record(VylDictionaryCreate(nullptr, keys, values, 1));

    using Names = std::vector<std::pair<int64_t, std::string>>;
    const Names names = korvane::readings::stateNamesOf(record.get());
    EXPECT_EQ(names, (Names{{1, "guest_nice"}, {2, "haltpoll idle"}}));
    // The lookup returns a pointer into the list, or null for an ID without a name, so check
    // before dereferencing.
    EXPECT_EQ(*korvane::readings::stateNameFor(names, 2), "haltpoll idle");
    EXPECT_EQ(korvane::readings::stateNameFor(names, 3), nullptr);
    // Passes the inner dictionary as if it were the record.
    EXPECT_TRUE(korvane::readings::stateNamesOf(info.get()).empty());  // no channel information
    EXPECT_TRUE(korvane::readings::stateNamesOf(nullptr).empty());
}

}  // namespace

namespace {

// Memory use in free's words from the Memory group's levels: used is what neither free nor
// buffers and caches hold, never below 0; swap used is its total less its free.
TEST_F(ReadingsTest, MemoryUseFromTheMeminfoLevels) {
    // Amounts are in KiB, expectations in bytes. First case: 16384 - 4096 - 1024 - 2048 - 1024 =
    // 8192 used, 1024 + 2048 + 1024 = 4096 in buffers and caches, 2048 - 512 = 1536 of swap.
    // Second case: 4096 - 2048 - 1024 - 2048 is -1024, which is reported as 0.
    const struct {
        const char *what;
        int64_t total, free, buffers, cached, reclaimable, swapTotal;
        // Without a value the SwapFree channel is not published at all, which differs from
        // publishing 0.
        std::optional<int64_t> swapFree;
        Number used, buffersCache, swapUsed;
    } cases[] = {
        {"in use", 16384, 4096, 1024, 2048, 1024, 2048, 512, 8192.0 * 1024, 4096.0 * 1024, 1536.0 * 1024},
        {"caches beyond the rest", 4096, 2048, 1024, 2048, 0, 0, std::nullopt, 0.0, 3072.0 * 1024, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ChannelSpec> channels = {{1, type(1, 1), "MemTotal"}, {2, type(1, 1), "MemFree"},
                                             {3, type(1, 1), "Buffers"},  {4, type(1, 1), "Cached"},
                                             {5, type(1, 1), "SReclaimable"}, {6, type(1, 1), "SwapTotal"}};
        if (c.swapFree) channels.push_back({7, type(1, 1), "SwapFree"});
        publish("Mem", Driver, {{.group = "memory", .subgroup = "Usage", .unit = KiB, .level = true, .channels = channels}});
        // The order must match the channel IDs 1 to 7. The 0 standing for a missing SwapFree is
        // not set, because the loop below stops at the number of channels.
        const int64_t values[] = {c.total, c.free, c.buffers, c.cached, c.reclaimable, c.swapTotal, c.swapFree.value_or(0)};
        for (size_t i = 0; i < channels.size(); ++i) set(Driver, int64_t(i + 1), 0, values[i]);
        Subscribed s;
        vyl::Ref<VylMutableDictionaryRef> a = s.sample();
        Table table(s.subscribed.get());
        table.read(a.get());
        const korvane::readings::MemoryUse m = korvane::readings::memoryUse(table);
        EXPECT_TRUE(m.present);
        EXPECT_NUMBER(m.total, double(c.total) * 1024);
        EXPECT_NUMBER(m.used, c.used);
        EXPECT_NUMBER(m.buffersCache, c.buffersCache);
        EXPECT_NUMBER(m.swapUsed, c.swapUsed);
        // No channel gives the available memory, and it is left absent instead of being estimated.
        EXPECT_NUMBER(m.available, Number());
        // Clears the driver so that the next case can publish its own set of channels under the
        // same ID.
        QelProviderResetRegistry();
        QelProviderInstallHub();
    }
    // No Memory group: nothing present, nothing computed.
    Table empty;
    const korvane::readings::MemoryUse none = korvane::readings::memoryUse(empty);
    EXPECT_FALSE(none.present);
    EXPECT_NUMBER(none.used, Number());
    EXPECT_NUMBER(none.swapUsed, Number());
}

}  // namespace
