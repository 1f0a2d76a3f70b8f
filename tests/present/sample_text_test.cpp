// Text of samples: the line templates, the name fallbacks and the failures.
#include <gtest/gtest.h>

#include <string>

#include "support/present_samples.h"
#include "support/leak_check.h"
#include "support/text.h"

using namespace present_test;
using korvane_test::text;
using korvane::NoValue;

namespace {

std::string sp(size_t n) { return std::string(n, ' '); }

class SampleText : public korvane_test::LeakCheckTest {
protected:
    // The description as text, "<null>" when there is none.
    static std::string describe(VylDictionaryRef sample, const char *prefix = nullptr) {
        Ref<VylMutableStringRef> d(KorvaneSampleCopyDescription(sample, 0, prefix));
        return d ? text(d.get()) : "<null>";
    }

    static Ref<VylMutableDictionaryRef> temp42() {
        Elements e{0x2a, typeWord(KorvaneFormatSimple, 1)};
        e.add(42);
        return makeSample({.name = "Temp", .unit = UnitWatts}, e);
    }

    // Two states of a channel in milliseconds: IDLE 250 ms (7 entries), BUSY 750 ms (3).
    static Ref<VylMutableDictionaryRef> cpuStates(uint64_t id0 = textID("IDLE"),
                                                  uint64_t id1 = textID("BUSY")) {
        Elements e{0x2b, typeWord(KorvaneFormatState, 2)};
        e.add(static_cast<int64_t>(id0), 7, 250).add(static_cast<int64_t>(id1), 3, 750);
        return makeSample({.name = "CPU", .unit = UnitMilliseconds}, e);
    }

    // Linear buckets of 10 ns: [0, 10) without hits, [10, 20) with 3 hits.
    static Ref<VylMutableDictionaryRef> latency(int64_t hits1 = 3) {
        Elements e{0x2c, typeWord(KorvaneFormatHistogram, 2)};
        e.add(0, NoValue, NoValue, 0).add(hits1, 11, 19, 45);
        return makeSample({.name = "Lat", .unit = UnitNanoseconds, .config = bucketConfig({{10, 0, 2}})}, e);
    }
};

const std::string Temp42 = sp(28) + "Temp = {" + sp(11) + "42 W }\n";
const std::string IdleLine = sp(17) + "CPU[    IDLE] = { # 7        2.500e-01 s / 25.0% }\n";
const std::string BusyLine = sp(17) + "CPU[    BUSY] = { # 3        7.500e-01 s / 75.0% }\n";
const std::string LatencyLines =
    sp(17) + "Lat[" + sp(11) + "0 -" + sp(11) + "10 ns] = { <no hits>; # 0 }\n" + sp(17) + "Lat[" +
    sp(10) + "10 -" + sp(11) + "20 ns] = { m" + sp(11) + "11; M" + sp(11) + "19; s" + sp(11) +
    "45; #" + sp(12) + "3 }\n";

TEST_F(SampleText, SimpleLineRightAlignsNameAndValue) {
    Ref<VylMutableDictionaryRef> s = temp42();
    EXPECT_EQ(describe(s.get()), Temp42);
    EXPECT_EQ(describe(s.get(), ""), Temp42);
    EXPECT_EQ(describe(s.get(), "> "), "> " + Temp42);
    // The getters leave their caches in the record.
    EXPECT_EQ(text(static_cast<VylStringRef>(VylDictionaryGetValue(s.get(), korvane::key::UnitLabel))), "W");
    EXPECT_EQ(text(static_cast<VylStringRef>(VylDictionaryGetValue(s.get(), korvane::key::ChannelName))), "Temp");
}

TEST_F(SampleText, SimpleSampleWithExtraElementsPrintsNoValueOnEveryLine) {
    Elements e{0x2a, typeWord(KorvaneFormatSimple, 2)};
    e.add(42).add(43);
    Ref<VylMutableDictionaryRef> s = makeSample({.name = "Temp", .unit = UnitWatts}, e);
    const std::string line = sp(28) + "Temp = { -9223372036854775808 W }\n";
    EXPECT_EQ(describe(s.get()), line + line);
}

TEST_F(SampleText, ChannelWithoutUnitPrintsTheRuntimesNullText) {
    Elements e{0x2a, typeWord(KorvaneFormatSimple, 1)};
    e.add(-5);
    Ref<VylMutableDictionaryRef> s = makeSample({.name = "Temp", .hasUnit = false}, e);
    EXPECT_EQ(describe(s.get()), sp(28) + "Temp = {" + sp(11) + "-5 (null) }\n");
}

TEST_F(SampleText, StateLinesShowSecondsAndPercent) {
    Ref<VylMutableDictionaryRef> s = cpuStates();
    EXPECT_EQ(describe(s.get()), IdleLine + BusyLine);
    EXPECT_EQ(describe(s.get(), "\t"), "\t" + IdleLine + "\t" + BusyLine);
}

TEST_F(SampleText, UnprintableStateIDsPrintInHexadecimal) {
    // One state without printable text leaves every state without a name.
    Ref<VylMutableDictionaryRef> s = cpuStates(3, textID("ON"));
    EXPECT_EQ(describe(s.get()),
              sp(17) + "CPU[     0x3] = { # 7        2.500e-01 s / 25.0% }\n" +
              sp(17) + "CPU[  0x4f4e] = { # 3        7.500e-01 s / 75.0% }\n");
}

TEST_F(SampleText, StatesOfAChannelWithoutTimeUnitShowNaNSeconds) {
    Elements e{0x2b, typeWord(KorvaneFormatState, 1)};
    e.add(static_cast<int64_t>(textID("ON")), 1, 0);
    Ref<VylMutableDictionaryRef> s = makeSample({.name = "Pwr", .unit = UnitWatts}, e);
    // Residency in watts has no seconds; the residencies add up to 0, so no duty cycle either.
    EXPECT_EQ(describe(s.get()), sp(17) + "Pwr[      ON] = { # 1              nan s /  nan% }\n");
}

TEST_F(SampleText, MutableStateNamesAreCopiedWhenTheyFitTwentyBytes) {
    Ref<VylMutableDictionaryRef> s = cpuStates();
    // A names cache of mutable strings: the runtime hands out no text pointer for them.
    Ref<VylMutableStringRef> fits = mutableStr("nineteen-characters");  // 19 bytes and the NUL
    Ref<VylMutableStringRef> tooLong = mutableStr("twenty-characters!!!");
    Ref<VylMutableArrayRef> names(VylArrayCreateMutable(nullptr, 2));
    VylArrayAppendValue(names.get(), fits.get());
    VylArrayAppendValue(names.get(), tooLong.get());
    VylDictionarySetValue(s.get(), korvane::key::StateNames, names.get());
    EXPECT_EQ(describe(s.get()),
              sp(17) + "CPU[nineteen-characters] = { # 7        2.500e-01 s / 25.0% }\n" +
              sp(17) + "CPU[0x42555359] = { # 3        7.500e-01 s / 75.0% }\n");
}

TEST_F(SampleText, HistogramBucketsWithAndWithoutHits) {
    Ref<VylMutableDictionaryRef> s = latency();
    EXPECT_EQ(describe(s.get()), LatencyLines);
}

TEST_F(SampleText, HistogramFailuresGiveNoText) {
    Ref<VylMutableDictionaryRef> noValueHits = latency(NoValue);
    EXPECT_EQ(describe(noValueHits.get()), "<null>");

    // Without bucket configuration the bounds cannot be read.
    Elements e{0x2c, typeWord(KorvaneFormatHistogram, 1)};
    e.add(1, 2, 3, 4);
    Ref<VylMutableDictionaryRef> noBounds = makeSample({.name = "Lat", .unit = UnitNanoseconds}, e);
    EXPECT_EQ(describe(noBounds.get()), "<null>");

    // Type word of two buckets, one element: the values cannot be read.
    Elements short1{0x2c, typeWord(KorvaneFormatHistogram, 2)};
    short1.add(1, 2, 3, 4);
    Ref<VylMutableDictionaryRef> unreadable =
        makeSample({.name = "Lat", .unit = UnitNanoseconds, .config = bucketConfig({{10, 0, 2}})}, short1);
    EXPECT_EQ(describe(unreadable.get()), "<null>");
}

TEST_F(SampleText, ArraySamplesRepeatTheirTextWithoutLineEnds) {
    Elements e{0x2d, typeWord(KorvaneFormatArray, 3)};
    e.add(1, 2, 3, 4).add(5, 6, 7, 8).add(9, 10, 11, 12);
    Ref<VylMutableDictionaryRef> s = makeSample({.name = "Vec"}, e);
    EXPECT_EQ(describe(s.get(), "ignored prefix "),
              "arrays unsupported?arrays unsupported?arrays unsupported?");
}

TEST_F(SampleText, NamelessChannelPrintsItsFullChannelID) {
    Elements e{0x123456789abc, typeWord(KorvaneFormatSimple, 1)};
    e.add(42);
    Ref<VylMutableDictionaryRef> s = makeSample({.unit = UnitWatts}, e);
    EXPECT_EQ(describe(s.get()), sp(18) + "0x123456789abc = {" + sp(11) + "42 W }\n");
    EXPECT_FALSE(VylDictionaryContainsKey(s.get(), korvane::key::ChannelName));
}

TEST_F(SampleText, MutableChannelNamesAreCopiedOrFallBackToTheID) {
    Ref<VylMutableDictionaryRef> s = temp42();
    Ref<VylMutableStringRef> name = mutableStr("Mutable");
    VylDictionarySetValue(s.get(), korvane::key::ChannelName, name.get());
    EXPECT_EQ(describe(s.get()), sp(25) + "Mutable = {" + sp(11) + "42 W }\n");

    // An empty mutable name has no text to copy: the channel ID stands in.
    Ref<VylMutableStringRef> empty = mutableStr("");
    VylDictionarySetValue(s.get(), korvane::key::ChannelName, empty.get());
    EXPECT_EQ(describe(s.get()), sp(28) + "0x2a = {" + sp(11) + "42 W }\n");
}

TEST_F(SampleText, SamplesWithoutUsableElementsOrFormatGiveNull) {
    // Format 0 in the type word and in the element.
    Elements none{0x2a, 0};
    none.add(42);
    Ref<VylMutableDictionaryRef> formatZero = makeSample({.name = "Temp"}, none);
    EXPECT_EQ(describe(formatZero.get()), "<null>");

    // An unknown format.
    Elements odd{0x2a, typeWord(9, 1)};
    odd.add(42);
    Ref<VylMutableDictionaryRef> unknown = makeSample({.name = "Temp"}, odd);
    EXPECT_EQ(describe(unknown.get()), "<null>");

    // The first element's format differs from the channel's.
    Elements state{0x2a, typeWord(KorvaneFormatState, 1)};
    state.add(1, 2, 3);
    Ref<VylMutableDictionaryRef> mismatch = makeChannel({.type = typeWord(KorvaneFormatSimple, 1), .name = "Temp"});
    setElements(mismatch.get(), state.bytes);
    EXPECT_EQ(describe(mismatch.get()), "<null>");

    // Shorter than one element, or no elements at all.
    Ref<VylMutableDictionaryRef> shortOne = temp42();
    std::vector<uint8_t> bytes(63, 0);
    setElements(shortOne.get(), bytes);
    EXPECT_EQ(describe(shortOne.get()), "<null>");
    Ref<VylMutableDictionaryRef> plain = makeChannel({.type = typeWord(KorvaneFormatSimple, 1), .name = "Temp"});
    EXPECT_EQ(describe(plain.get()), "<null>");
    EXPECT_EQ(describe(nullptr), "<null>");
}

TEST_F(SampleText, AllocationFailuresGiveNullAndLeakNothing) {
    Ref<VylMutableDictionaryRef> simple = temp42();
    Ref<VylMutableDictionaryRef> states = cpuStates();
    Ref<VylMutableDictionaryRef> buckets = latency();
    Elements e{0x54656d70, typeWord(KorvaneFormatSimple, 1)};  // named "Temp" by its ID
    e.add(42);
    Ref<VylMutableDictionaryRef> idName = makeSample({.unit = UnitWatts}, e);
    const struct Case {
        VylMutableDictionaryRef sample;
        std::string expected;
    } cases[] = {
        {simple.get(), Temp42},
        {states.get(), IdleLine + BusyLine},
        {buckets.get(), LatencyLines},
        {idName.get(), Temp42},
    };
    for (const Case &c : cases) {
        // Every run starts without the getters' caches, so that their allocations fail too.
        auto dropCaches = [&c] {
            for (VylStringRef k : {korvane::key::ChannelName, korvane::key::UnitLabel,
                                   korvane::key::StateNames, korvane::key::ProcessedChannelConfig})
                VylDictionaryRemoveValue(c.sample, k);
        };
        dropCaches();
        const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
            Ref<VylMutableStringRef> d(KorvaneSampleCopyDescription(c.sample, 0, nullptr));
            if (fired())
                EXPECT_EQ(d.get(), nullptr);
            else
                EXPECT_EQ(text(d.get()), c.expected);
            d.reset();
            dropCaches();
        });
        EXPECT_GE(made, 2);  // at least the result and its text buffer; lines are appended in place
    }
}

TEST_F(SampleText, WarmDescriptionsAllocateOnlyTheResultAndItsLines) {
    // With the getters' caches in place, a call makes the result, one string per line and at
    // most one growth of the result per line.
    Ref<VylMutableDictionaryRef> simple = temp42();
    Ref<VylMutableDictionaryRef> states = cpuStates();
    Ref<VylMutableDictionaryRef> buckets = latency();
    const std::pair<VylDictionaryRef, long> cases[] = {{simple.get(), 1}, {states.get(), 2}, {buckets.get(), 2}};
    for (const auto &c : cases) {
        VylDictionaryRef sample = c.first;
        const long lines = c.second;
        Ref<VylMutableStringRef> warm(KorvaneSampleCopyDescription(sample, 0, nullptr));
        ASSERT_TRUE(warm);
        const long made = korvane_test::sweepAllocationFailures([&](auto fired) {
            Ref<VylMutableStringRef> d(KorvaneSampleCopyDescription(sample, 0, nullptr));
            EXPECT_EQ(d.get() == nullptr, fired());
        });
        EXPECT_GE(made, 1 + lines);
        EXPECT_LE(made, 1 + 2 * lines);
    }
}

}  // namespace
