// Delta samples of single samples and of sample aggregates.
#include <bit>

#include "sample_builder.h"

namespace values_test {
namespace {

using korvane::StatusBadArgument;
using korvane::StatusError;
using korvane::StatusNoMemory;
using korvane::StatusUnknownFormat;

// Each of these builds the type word for one format. The number passed in is the element count the
// type word claims; it does not make a record hold that many elements, and several tests below
// make the two disagree on purpose.
constexpr uint64_t SimpleType = typeWord(KorvaneFormatSimple, 1, 0x1);
constexpr uint64_t stateType(uint16_t n) { return typeWord(KorvaneFormatState, n, 0x2); }
constexpr uint64_t histogramType(uint16_t n) { return typeWord(KorvaneFormatHistogram, n, 0x4); }
constexpr uint64_t arrayType(uint16_t n) { return typeWord(KorvaneFormatArray, n, 0x8); }
// The text reasonOf gives for an error that was made without a message of its own. Tests compare
// against it to tell a bare status code from a failure that explains itself.
constexpr const char *NullMessage = "createVylErr() passed a NULL string!";

// A delta both ways: of the single samples and of one-channel aggregates holding them.
struct Deltas {
    // Result of KorvaneSampleCreateDelta on the two samples directly.
    Ref<VylMutableDictionaryRef> single;
    // Result of KorvaneCreateSamplesDelta on two aggregates that each hold just one of the
    // samples, so the pair sits at index 0.
    Ref<VylMutableDictionaryRef> aggregate;
    // The record belongs to the aggregate and is handed out without a reference of its own, so use
    // it only while this Deltas is alive.
    VylDictionaryRef fromAggregate() const { return rootRecord(aggregate.get(), 0); }
};

// Runs the same pair through both entry points so that a test can compare the results. A function
// that returns a value cannot use the ASSERT macros, so a failed creation is recorded here and the
// empty reference still reaches the caller.
Deltas bothDeltas(VylDictionaryRef earlier, VylDictionaryRef later) {
    Deltas deltas;
    VylErrorRef error = nullptr;
    deltas.single.reset(KorvaneSampleCreateDelta(earlier, later, &error));
    EXPECT_TRUE(deltas.single);
    EXPECT_EQ(error, nullptr);
    // These aggregates are released when the function returns, while the delta made from them
    // lives on in the result. Reading the delta afterwards therefore also shows that it stands
    // without its inputs.
    auto previous = makeAggregate({earlier});
    auto current = makeAggregate({later});
    deltas.aggregate.reset(KorvaneCreateSamplesDelta(previous.get(), current.get(), &error));
    EXPECT_TRUE(deltas.aggregate);
    EXPECT_EQ(error, nullptr);
    return deltas;
}

// Every input byte stays as it was.
struct Snapshot {
    // Copies the bytes of each record at construction, so it has to be made before the call under
    // test. It keeps plain pointers to the records, which must outlive it.
    explicit Snapshot(std::initializer_list<VylDictionaryRef> records) {
        for (VylDictionaryRef r : records) saved.push_back({r, rawBytes(r)});
    }
    // Reads the records again and compares them with the saved copies. A changed length fails as
    // well as a changed byte, since whole vectors are compared.
    void expectUnchanged() const {
        for (const auto &[record, bytes] : saved) EXPECT_EQ(rawBytes(record), bytes) << "an input changed";
    }
    std::vector<std::pair<VylDictionaryRef, std::vector<uint8_t>>> saved;
};

TEST_F(ValuesTest, SimpleDeltasBothWays) {
    auto low = makeSample(1, SimpleType, {{100, 1, 2, 3}}, {11});
    auto high = makeSample(1, SimpleType, {{250, 4, 5, 6}}, {22});
    Snapshot inputs{low.get(), high.get()};
    // Swapping the arguments must flip the sign and nothing else about the value: 250 - 100 gives
    // 150 and 100 - 250 gives -150.
    Deltas up = bothDeltas(low.get(), high.get());
    Deltas down = bothDeltas(high.get(), low.get());
    inputs.expectUnchanged();
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(up.single.get(), nullptr), 150);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(up.fromAggregate(), nullptr), 150);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(down.single.get(), nullptr), -150);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(down.fromAggregate(), nullptr), -150);
    // The getter is asked about the inputs as well, so a difference written into a sample's own
    // elements would show up here as 150 or -150.
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(low.get(), nullptr), 100);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(high.get(), nullptr), 250);

    // The single delta keeps the earlier element around the value; the aggregate's has NoValue.
    const auto single = rawBytes(up.single.get());
    const auto fromAggregate = rawBytes(up.fromAggregate());
    // One element is 64 bytes: 32 bytes of header followed by four value words at offsets 32, 40,
    // 48 and 56.
    ASSERT_EQ(single.size(), 64u);
    ASSERT_EQ(fromAggregate.size(), 64u);
    // The first 40 bytes are the header plus the first value word, which holds the difference 150.
    // Both ways must agree on these; only the three words after them may differ.
    EXPECT_TRUE(std::equal(single.begin(), single.begin() + 40, fromAggregate.begin()));
    EXPECT_EQ(wordAt(single, 24), 11) << "header of the earlier element";
    // These are the second to fourth value words. The single delta has 1, 2 and 3 there from the
    // low sample, not 4, 5 and 6 from the high one.
    for (size_t offset : {40, 48, 56}) {
        EXPECT_EQ(wordAt(single, offset), wordAt(rawBytes(low.get()), offset));
        EXPECT_EQ(wordAt(fromAggregate, offset), NoValue);
    }
    // Each delta owns its buffer.
    const void *own = VylDictionaryGetValue(up.single.get(), korvane::key::RawElements);
    EXPECT_NE(own, VylDictionaryGetValue(low.get(), korvane::key::RawElements));
    EXPECT_NE(own, VylDictionaryGetValue(high.get(), korvane::key::RawElements));
    EXPECT_NE(VylDictionaryGetValue(up.fromAggregate(), korvane::key::RawElements),
              VylDictionaryGetValue(high.get(), korvane::key::RawElements));
}

TEST_F(ValuesTest, SimpleDifferencesWrap) {
    auto earlier = makeSample(1, SimpleType, {{-1, 0, 0, 0}});
    // The true difference is 2^63, one more than INT64_MAX, so the expected result is the wrapped
    // value. The subtraction has to be done so that overflow is defined, which plain signed
    // arithmetic in C++ does not give.
    auto later = makeSample(1, SimpleType, {{INT64_MAX, 0, 0, 0}});
    Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(earlier.get(), later.get(), nullptr));
    ASSERT_TRUE(delta);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(delta.get(), nullptr), INT64_MIN) << "INT64_MAX - (-1) wraps";
}

TEST_F(ValuesTest, StateDeltas) {
    // The value words of a state are its ID, its transitions into the state, its residency and a
    // fourth word. The stamps go into the element headers, and here the larger one is at index 1
    // in the earlier sample but at index 0 in the later.
    auto earlier = makeSample(1, stateType(2), {{0x41, 3, 10, 99}, {0x42, 5, 20, 98}}, {7, 8});
    auto later = makeSample(1, stateType(2), {{0x41, 4, 15, 97}, {0x42, 9, 40, 96}}, {9, 3});
    Snapshot inputs{earlier.get(), later.get()};
    Deltas d = bothDeltas(earlier.get(), later.get());
    inputs.expectUnchanged();
    // Unlike simple samples, where the trailing words differ, states must come out byte for byte
    // the same from both entry points.
    EXPECT_EQ(rawBytes(d.single.get()), rawBytes(d.fromAggregate())) << "both ways give the same bytes";
    VylDictionaryRef delta = d.single.get();
    // Residency is later minus earlier for each state: 15 - 10 = 5 and 40 - 20 = 20. Transitions
    // follow the same rule below: 4 - 3 = 1 and 9 - 5 = 4.
    EXPECT_EQ(KorvaneStateGetResidency(delta, 0), 5);
    EXPECT_EQ(KorvaneStateGetResidency(delta, 1), 20);
    EXPECT_EQ(KorvaneStateGetInTransitions(delta, 0), 1);
    EXPECT_EQ(KorvaneStateGetInTransitions(delta, 1), 4);
    // The share is taken of the residencies in the delta, 5 + 20 = 25, giving 5/25 and 20/25. Both
    // divisions round to the same doubles as the literals, so an exact comparison holds.
    EXPECT_EQ(KorvaneStateGetDutyCycle(delta, 0), 0.2);
    EXPECT_EQ(KorvaneStateGetDutyCycle(delta, 1), 0.8);
    // The state IDs, fourth words and header fields are the later sample's.
    const auto bytes = rawBytes(delta);
    const auto laterBytes = rawBytes(later.get());
    for (size_t e = 0; e < 2; ++e) {
        // Elements are 64 bytes apart. The first 40 bytes of each cover the header and the state
        // ID, and offset 56 is the fourth word; offsets 40 and 48 are left out because they hold
        // the differences.
        EXPECT_TRUE(std::equal(bytes.begin() + e * 64, bytes.begin() + e * 64 + 40, laterBytes.begin() + e * 64));
        EXPECT_EQ(wordAt(bytes, e * 64 + 56), wordAt(laterBytes, e * 64 + 56));
    }
    // Stamp 9 at index 0 is the larger one. Had the delta kept the earlier headers, with stamps 7
    // and 8, the larger stamp would be at index 1.
    EXPECT_EQ(KorvaneStateGetCurrent(delta), 0) << "stamps 9 and 3 of the later sample";
}

TEST_F(ValuesTest, HistogramDeltas) {
    // The value words of a bucket are hits, smallest, largest and sum. The four buckets cover
    // unchanged hits, a first hit, more hits on top of old ones, and no hits at all.
    auto earlier = makeSample(1, histogramType(4),
                              {{2, 1, 9, 100}, {0, 0, 0, 999}, {1, 5, 5, 10}, {0, 0, 0, NoValue}});
    auto later = makeSample(1, histogramType(4),
                            {{2, 3, 8, 500}, {3, 4, 6, 42}, {4, 2, 7, 50}, {0, 0, 0, 77}});
    Snapshot inputs{earlier.get(), later.get()};
    Deltas d = bothDeltas(earlier.get(), later.get());
    inputs.expectUnchanged();
    EXPECT_EQ(rawBytes(d.single.get()), rawBytes(d.fromAggregate()));
    VylDictionaryRef delta = d.single.get();
    struct Bucket {
        int64_t hits, smallest, largest, sum;
    } expected[] = {{0, 3, 8, NoValue}, {3, 4, 6, 42}, {3, 2, 7, 40}, {0, 0, 0, NoValue}};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(KorvaneHistogramGetBucketHits(delta, i), expected[i].hits) << i;
        EXPECT_EQ(KorvaneHistogramGetBucketMinValue(delta, i), expected[i].smallest) << i;
        EXPECT_EQ(KorvaneHistogramGetBucketMaxValue(delta, i), expected[i].largest) << i;
        EXPECT_EQ(KorvaneHistogramGetBucketSum(delta, i), expected[i].sum) << i;
    }
}

// A missing sum matters only when the bucket's result depends on it, whereas missing hits fail on
// either side, because the choice of how to form the sum rests on them.
TEST_F(ValuesTest, HistogramDeltaNeedsTheSumsItReads) {
    struct Case {
        Words earlier, later;
        bool ok;
    } cases[] = {
        {{1, 0, 0, NoValue}, {1, 0, 0, NoValue}, true},   // unchanged hits: sums not read
        {{0, 0, 0, NoValue}, {2, 0, 0, 5}, true},         // earlier hits 0: earlier sum not read
        {{1, 0, 0, NoValue}, {2, 0, 0, 5}, false},        // earlier sum needed
        {{1, 0, 0, 3}, {2, 0, 0, NoValue}, false},        // later sum needed
        {{NoValue, 0, 0, 3}, {2, 0, 0, 5}, false},        // hits needed
        {{1, 0, 0, 3}, {NoValue, 0, 0, 5}, false},
    };
    for (const Case &c : cases) {
        auto earlier = makeSample(1, histogramType(1), {c.earlier});
        auto later = makeSample(1, histogramType(1), {c.later});
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(earlier.get(), later.get(), &error));
        // Takes over the error right away, so it is released even when an assertion below leaves
        // the test early.
        Ref<VylErrorRef> owned(error);
        EXPECT_EQ(static_cast<bool>(delta), c.ok);
        if (!c.ok) {
            ASSERT_NE(error, nullptr);
            // Histogram failures carry the plain code 1; the simple format reports StatusError
            // instead.
            EXPECT_EQ(VylErrorGetCode(error), 1);
        }
    }
}

TEST_F(ValuesTest, ArrayDeltas) {
    // The first element covers the ways a value can be missing: earlier only, later only, both,
    // neither. The second has plain numbers, including a difference that goes below zero.
    auto earlier = makeSample(1, arrayType(2), {{NoValue, 5, NoValue, 10}, {1, 2, 3, 4}});
    auto later = makeSample(1, arrayType(2), {{7, NoValue, NoValue, 15}, {0, 4, 9, -4}});
    Snapshot inputs{earlier.get(), later.get()};
    Deltas d = bothDeltas(earlier.get(), later.get());
    inputs.expectUnchanged();
    EXPECT_EQ(rawBytes(d.single.get()), rawBytes(d.fromAggregate()));
    // With one side missing, the other side's value is taken as it is: 7 from the later sample, 5
    // from the earlier. With both missing the result is NoValue. Otherwise it is later minus
    // earlier, for example 15 - 10 = 5 and -4 - 4 = -8.
    const int64_t expected[] = {7, 5, NoValue, 5, -1, 2, 6, -8};
    for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(KorvaneArrayGetValueAtIndex(d.single.get(), k), expected[k]) << k;
    // Two elements of four words give indexes 0 to 7, so 8 is the first one past the end and reads
    // as NoValue.
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(d.single.get(), 8), NoValue);
}

TEST_F(ValuesTest, ArrayDeltaIgnoresTheTypeCount) {
    // Both sides hold two elements whatever their type word says.
    auto earlier = makeChannel(1, arrayType(5));
    // The type word claims five elements, but the buffer set here has two. State samples with such
    // a disagreement fail, as the failure list below shows; arrays go by the elements they hold.
    setRawBytes(earlier.get(), elementBytes(elements(1, arrayType(5), {{1, 1, 1, 1}, {2, 2, 2, 2}})));
    auto later = makeChannel(1, arrayType(5));
    setRawBytes(later.get(), elementBytes(elements(1, arrayType(5), {{3, 3, 3, 3}, {5, 5, 5, 5}})));
    Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(earlier.get(), later.get(), nullptr));
    ASSERT_TRUE(delta);
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(delta.get(), 0), 2);
    // Index 7 is the last word of the second element, 5 - 2 = 3, so the delta reaches the end of
    // what is present.
    EXPECT_EQ(KorvaneArrayGetValueAtIndex(delta.get(), 7), 3);
}

// ---- Failures -----------------------------------------------------------------------------

struct Failure {
    // Printed with each expectation to say which entry failed, since the tests walk the whole list
    // in one loop.
    const char *name;
    // The entry owns both records, so the list can be returned and walked after the function that
    // built it has ended.
    Ref<VylMutableDictionaryRef> earlier, later;
    // The code expected from KorvaneSampleCreateDelta. The aggregate delta gives the same one
    // except where the earlier sample has no elements.
    int64_t code;
    const char *reason;
};

// Builds the pairs for which no delta can be made. Two tests share the list: one passes each pair
// directly, the other puts it into aggregates. The records are made afresh on each call, so
// neither test sees what the other did.
std::vector<Failure> failures() {
    std::vector<Failure> f;
    // A record with elements but no channel type, so the only thing wrong with it is the missing
    // type.
    auto untyped = [] {
        auto r = makeUntypedChannel(1);
        setRawBytes(r.get(), elementBytes(elements(1, SimpleType, {{1, 0, 0, 0}})));
        return r;
    };
    // Here a type word is present but its format is 0. It is expected to fail in the same way as a
    // missing type.
    auto formatZero = [] {
        auto r = makeChannel(1, 0);
        setRawBytes(r.get(), elementBytes(elements(1, 0, {{1, 0, 0, 0}})));
        return r;
    };
    f.push_back({"mismatched formats", makeSample(1, SimpleType, {{1, 0, 0, 0}}),
                 makeSample(1, stateType(1), {{1, 0, 0, 0}}), StatusBadArgument, "mismatched formats"});
    f.push_back({"format 5", makeSample(1, typeWord(5, 1), {{1, 0, 0, 0}}), makeSample(1, typeWord(5, 1), {{2, 0, 0, 0}}),
                 StatusUnknownFormat, "unknown report format"});
    // Format 0 against simple is also a mismatch, yet the expected error has no message. An absent
    // format is therefore found before the two formats are compared.
    f.push_back({"format 0 earlier", formatZero(), makeSample(1, SimpleType, {{1, 0, 0, 0}}), StatusBadArgument,
                 NullMessage});
    f.push_back({"no type later", makeSample(1, SimpleType, {{1, 0, 0, 0}}), untyped(), StatusBadArgument,
                 NullMessage});
    f.push_back({"format 0 on both sides", formatZero(), formatZero(), StatusBadArgument, NullMessage});
    // Unlike an array word, a simple value has no fallback: if it is missing on one side there is
    // no difference to give, and the delta fails.
    f.push_back({"simple NoValue earlier", makeSample(1, SimpleType, {{NoValue, 0, 0, 0}}),
                 makeSample(1, SimpleType, {{1, 0, 0, 0}}), StatusError, NullMessage});
    f.push_back({"simple NoValue later", makeSample(1, SimpleType, {{1, 0, 0, 0}}),
                 makeSample(1, SimpleType, {{NoValue, 0, 0, 0}}), StatusError, NullMessage});
    // A simple sample must hold exactly one element. The earlier one has two here, and the delta
    // is refused instead of using the first.
    f.push_back({"simple two elements", makeSample(1, SimpleType, {{1, 0, 0, 0}, {2, 0, 0, 0}}),
                 makeSample(1, SimpleType, {{1, 0, 0, 0}}), StatusError, NullMessage});
    // State counts must match, and the pair is tried both ways round, so that neither a longer
    // later sample nor a longer earlier one gets a delta cut to the shorter length.
    f.push_back({"states 4 and 5", makeSample(1, stateType(4), std::vector<Words>(4, Words{1, 1, 1, 0})),
                 makeSample(1, stateType(5), std::vector<Words>(5, Words{1, 2, 2, 0})), 1, NullMessage});
    f.push_back({"states 5 and 4", makeSample(1, stateType(5), std::vector<Words>(5, Words{1, 1, 1, 0})),
                 makeSample(1, stateType(4), std::vector<Words>(4, Words{1, 2, 2, 0})), 1, NullMessage});
    // The first state is complete and only the second lacks its residency. One unusable state
    // fails the whole delta, and no partly filled record comes back.
    f.push_back({"state NoValue residency", makeSample(1, stateType(2), {{1, 1, 1, 0}, {2, 1, NoValue, 0}}),
                 makeSample(1, stateType(2), {{1, 1, 1, 0}, {2, 1, 5, 0}}), 1, NullMessage});
    f.push_back({"state NoValue transitions", makeSample(1, stateType(1), {{1, 1, 1, 0}}),
                 makeSample(1, stateType(1), {{1, NoValue, 1, 0}}), 1, NullMessage});
    f.push_back({"histograms 2 and 3", makeSample(1, histogramType(2), {{1, 0, 0, 0}, {1, 0, 0, 0}}),
                 makeSample(1, histogramType(3), {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}}), 1, NullMessage});
    // Arrays ignore the count in the type word but still need equally many elements on both sides,
    // and here they hold one and two.
    f.push_back({"arrays 1 and 2", makeSample(1, arrayType(1), {{1, 0, 0, 0}}),
                 makeSample(1, arrayType(2), {{1, 0, 0, 0}, {1, 0, 0, 0}}), 1, NullMessage});
    {
        // The type word says 3 states, the earlier sample holds 2 elements.
        auto earlier = makeChannel(1, stateType(3));
        setRawBytes(earlier.get(), elementBytes(elements(1, stateType(3), {{1, 1, 1, 0}, {2, 1, 1, 0}})));
        f.push_back({"state count against elements", std::move(earlier),
                     makeSample(1, stateType(3), std::vector<Words>(3, Words{1, 1, 1, 0})), 1, NullMessage});
    }
    // makeChannel gives a typed record without elements. The next entry has the same gap on the
    // later side, and the simple format gets its own entry because it answers with StatusError
    // where the others give 1.
    f.push_back({"earlier without elements", makeChannel(1, stateType(1)),
                 makeSample(1, stateType(1), {{1, 1, 1, 0}}), 1, NullMessage});
    f.push_back({"later without elements", makeSample(1, arrayType(1), {{1, 1, 1, 0}}), makeChannel(1, arrayType(1)),
                 1, NullMessage});
    f.push_back({"simple earlier without elements", makeChannel(1, SimpleType),
                 makeSample(1, SimpleType, {{1, 0, 0, 0}}), StatusError, NullMessage});
    return f;
}

// Checks four things for each pair: no delta, the expected error, the same refusal without a place
// for the error, and unchanged inputs after both calls.
TEST_F(ValuesTest, FailedSampleDeltasReportAndLeaveNothing) {
    for (Failure &c : failures()) {
        Snapshot inputs{c.earlier.get(), c.later.get()};
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(c.earlier.get(), c.later.get(), &error));
        Ref<VylErrorRef> owned(error);
        EXPECT_FALSE(delta) << c.name;
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(VylErrorGetCode(error), c.code) << c.name;
        EXPECT_EQ(reasonOf(error), c.reason) << c.name;
        EXPECT_EQ(VylErrorGetDomain(error), kVylErrorDomainKernel) << c.name;
        // Without an error location the same failure stores nothing.
        EXPECT_EQ(KorvaneSampleCreateDelta(c.earlier.get(), c.later.get(), nullptr), nullptr) << c.name;
        inputs.expectUnchanged();
    }
}

TEST_F(ValuesTest, FailedPairMakesTheAggregateDeltaFail) {
    for (Failure &c : failures()) {
        // The pairing needs readable channel types on both sides with equal type words.
        uint64_t earlierType = 0, laterType = 0;
        // Pairs with differing type words are skipped, which drops entries such as mismatched
        // formats and 4 states against 5. They are not compared as a pair inside an aggregate, so
        // their listed code and reason do not apply.
        if (korvane::getChannelType(c.earlier.get(), &earlierType) != korvane::StatusOK ||
            korvane::getChannelType(c.later.get(), &laterType) != korvane::StatusOK || earlierType != laterType)
            continue;
        // A valid pair on another channel comes first in both aggregates. One failing pair must
        // then sink the whole delta even though an earlier one could be compared.
        auto good = makeSample(9, SimpleType, {{1, 0, 0, 0}});
        auto goodLater = makeSample(9, SimpleType, {{5, 0, 0, 0}});
        auto previous = makeAggregate({good.get(), c.earlier.get()});
        auto current = makeAggregate({goodLater.get(), c.later.get()});
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(previous.get(), current.get(), &error));
        Ref<VylErrorRef> owned(error);
        EXPECT_FALSE(delta) << c.name;
        // Only the earlier side is asked, because the blank elements of the new record are made
        // from the earlier sample's elements. A later sample without elements gets as far as the
        // comparison and fails with its listed code.
        if (!c.earlier.get() || !VylDictionaryContainsKey(c.earlier.get(), korvane::key::RawElements)) {
            // Elements that cannot be cloned fail the walk itself: StatusError, no message.
            ASSERT_NE(error, nullptr) << c.name;
            // This can differ from the single delta: a state pair whose earlier sample has no
            // elements is listed with code 1 but gives StatusError here.
            EXPECT_EQ(VylErrorGetCode(error), StatusError) << c.name;
            EXPECT_EQ(reasonOf(error), "createVylErr() passed a NULL string!") << c.name;
            continue;
        }
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(VylErrorGetCode(error), c.code) << c.name;
        EXPECT_EQ(reasonOf(error), c.reason) << c.name;
    }
}

TEST_F(ValuesTest, NullArgumentsAreRefused) {
    auto sample = makeSample(1, SimpleType, {{1, 0, 0, 0}});
    auto aggregate = makeAggregate({sample.get()});
    struct Case {
        VylDictionaryRef a, b;
    } cases[] = {{nullptr, sample.get()}, {sample.get(), nullptr}, {nullptr, nullptr}};
    // A null on either side or on both is an argument error that does carry a message. Each round
    // checks the single delta first and then the aggregate delta with nulls in the same places.
    for (const Case &c : cases) {
        VylErrorRef error = nullptr;
        EXPECT_EQ(KorvaneSampleCreateDelta(c.a, c.b, &error), nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(VylErrorGetCode(error), StatusBadArgument);
        EXPECT_EQ(reasonOf(error), "bad argument");
        // The variable is used again for the second call, so the first error is released and the
        // pointer cleared by hand in place of an owning reference.
        VylRelease(error);
        error = nullptr;
        EXPECT_EQ(KorvaneCreateSamplesDelta(c.a ? aggregate.get() : nullptr, c.b ? aggregate.get() : nullptr, &error),
                  nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(VylErrorGetCode(error), StatusBadArgument);
        EXPECT_EQ(reasonOf(error), "bad argument");
        VylRelease(error);
    }
}

TEST_F(ValuesTest, AggregateDeltaCarriesUnpairedChannelsAndKeepsShape) {
    // Channel 1 is in both aggregates and is subtracted, 13 - 10 = 3. Channel 2 has no earlier
    // partner, so its record keeps the reading 40.
    auto a0 = makeSample(1, SimpleType, {{10, 0, 0, 0}});
    auto a1 = makeSample(1, SimpleType, {{13, 0, 0, 0}});
    auto b1 = makeSample(2, SimpleType, {{40, 0, 0, 0}});  // only in the later aggregate
    auto previous = makeAggregate({a0.get()});
    auto current = makeAggregate({a1.get(), b1.get()});
    Snapshot inputs{a0.get(), a1.get(), b1.get()};
    Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(previous.get(), current.get(), nullptr));
    ASSERT_TRUE(delta);
    inputs.expectUnchanged();
    // The count follows the later aggregate, with the paired and the unpaired channel in the order
    // they have there.
    EXPECT_EQ(KorvaneGetChannelCount(delta.get()), 2);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(rootRecord(delta.get(), 0), nullptr), 3);
    EXPECT_EQ(KorvaneSimpleGetIntegerValue(rootRecord(delta.get(), 1), nullptr), 40) << "unpaired: a plain copy";
    EXPECT_FALSE(VylDictionaryContainsKey(delta.get(), korvane::key::QueryOpts));
}

TEST_F(ValuesTest, SampleDeltaSurvivesAllocationFailures) {
    auto earlier = makeSample(1, stateType(3), {{1, 1, 10, 0}, {2, 2, 20, 0}, {3, 3, 30, 0}});
    auto later = makeSample(1, stateType(3), {{1, 2, 11, 0}, {2, 4, 22, 0}, {3, 6, 33, 0}});
    // The sweep runs this body repeatedly with allocations made to fail. fired() tells whether a
    // failure was injected in this run, so it is asked after the call under test, and the body
    // must cope with both outcomes.
    const long allocations = korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneSampleCreateDelta(earlier.get(), later.get(), &error));
        Ref<VylErrorRef> owned(error);
        if (fired()) {
            EXPECT_FALSE(delta);
            // The error object itself may be what could not be made.
            if (error) {
                EXPECT_EQ(VylErrorGetCode(error), StatusNoMemory);
                EXPECT_EQ(reasonOf(error), NullMessage);
            }
            return;
        }
        ASSERT_TRUE(delta);
        EXPECT_EQ(error, nullptr);
        // Residency of the third state, 33 - 30 = 3. It is the last element, so a record filled
        // only in part would not pass.
        EXPECT_EQ(KorvaneStateGetResidency(delta.get(), 2), 3);
    });
    // The count is fixed on purpose: a further allocation on this path makes the test fail even if
    // its failure is handled well.
    EXPECT_EQ(allocations, 1);  // the record, made together with its elements
}

TEST_F(ValuesTest, AggregateDeltaSurvivesAllocationFailures) {
    auto s0 = makeSample(1, SimpleType, {{1, 0, 0, 0}});
    auto s1 = makeSample(1, SimpleType, {{4, 0, 0, 0}});
    // The second bucket goes from 0 hits to 1, so its sum of 2 is taken over as it is. The first
    // goes from 1 hit to 2, so its sums are subtracted, 5 - 1 = 4.
    auto h0 = makeSample(2, histogramType(2), {{1, 1, 1, 1}, {0, 0, 0, 0}});
    auto h1 = makeSample(2, histogramType(2), {{2, 1, 3, 5}, {1, 2, 2, 2}});
    auto previous = makeAggregate({s0.get(), h0.get()});
    auto current = makeAggregate({s1.get(), h1.get()});
    Snapshot inputs{s0.get(), s1.get(), h0.get(), h1.get()};
    korvane_test::sweepAllocationFailures([&](auto fired) {
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(previous.get(), current.get(), &error));
        Ref<VylErrorRef> owned(error);
        if (fired()) {
            EXPECT_FALSE(delta);
            // A record or elements that cannot be copied fail the walk: StatusError, no message.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(VylErrorGetCode(error), StatusError);
            EXPECT_EQ(reasonOf(error), "createVylErr() passed a NULL string!");
            return;
        }
        ASSERT_TRUE(delta);
        EXPECT_EQ(KorvaneSimpleGetIntegerValue(rootRecord(delta.get(), 0), nullptr), 3);
        EXPECT_EQ(KorvaneHistogramGetBucketSum(rootRecord(delta.get(), 1), 0), 4);
        EXPECT_EQ(KorvaneHistogramGetBucketSum(rootRecord(delta.get(), 1), 1), 2);
    });
    // Checked once after the whole sweep, so it covers the runs that were cut short as well as the
    // one that succeeded.
    inputs.expectUnchanged();
}

}  // namespace
}  // namespace values_test

namespace values_test {
namespace {

// A delta record that still shares its elements with an input, or holds an immutable buffer,
// is refused: writing there would change a sample that is only ever read.
TEST_F(ValuesTest, ComparisonNeverWritesIntoSharedElements) {
    struct Case {
        uint64_t type;
        std::vector<Words> earlier, later;
        // Serves as both the return value of _compareSamples and the code in its error:
        // StatusError for the simple format, 1 for the others.
        int32_t failure;
    } cases[] = {
        {SimpleType, {{1, 0, 0, 0}}, {{5, 0, 0, 0}}, StatusError},
        {stateType(1), {{1, 1, 1, 0}}, {{1, 2, 2, 0}}, 1},
        {histogramType(1), {{1, 1, 1, 1}}, {{2, 2, 2, 2}}, 1},
        {arrayType(1), {{1, 1, 1, 1}}, {{2, 2, 2, 2}}, 1},
    };
    // The values in each case would give a valid delta, so the only reason for a refusal is the
    // record offered for the result.
    for (const Case &c : cases) {
        auto earlier = makeSample(1, c.type, c.earlier);
        auto later = makeSample(1, c.type, c.later);
        Snapshot inputs{earlier.get(), later.get()};
        const VylDictionaryRef sources[] = {earlier.get(), later.get()};
        for (VylDictionaryRef source : sources) {
            // A mutable copy of the dictionary has entries of its own but refers to the same
            // element buffer. Being able to change the record thus does not mean that its elements
            // may be written. Both inputs are tried as the source.
            Ref<VylMutableDictionaryRef> shallow(VylDictionaryCreateMutableCopy(nullptr, 0, source));
            VylErrorRef error = nullptr;
            EXPECT_EQ(korvane::_compareSamples(earlier.get(), later.get(), shallow.get(), &error), c.failure);
            Ref<VylErrorRef> owned(error);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(VylErrorGetCode(error), c.failure);
        }
        // An immutable buffer of the delta's own is refused too.
        Ref<VylMutableDictionaryRef> frozen(VylDictionaryCreateMutableCopy(nullptr, 0, earlier.get()));
        // Replaces the shared elements with a separate buffer of equal content. This removes the
        // sharing, so the refusal now rests on the buffer being immutable alone.
        setRawBytes(frozen.get(), rawBytes(earlier.get()));
        const auto frozenBytes = rawBytes(frozen.get());
        EXPECT_EQ(korvane::_compareSamples(earlier.get(), later.get(), frozen.get(), nullptr), c.failure);
        // The return code alone would not show a write made before the refusal, so the bytes are
        // compared too.
        EXPECT_EQ(rawBytes(frozen.get()), frozenBytes);
        // With no record to write to, the comparison fails with the same code, and the missing
        // error location must do no harm.
        EXPECT_EQ(korvane::_compareSamples(earlier.get(), later.get(), nullptr, nullptr), c.failure);
        inputs.expectUnchanged();
    }
}

}  // namespace
}  // namespace values_test

namespace values_test {
namespace {

// An aggregate delta's record is what the walk's blanked copy of the later sample followed by
// the comparison into it gives, for the usual pairs (made in one step) and for every other pair
// alike: the same bytes, a buffer of its own that can be written, or the same failure.
TEST_F(ValuesTest, AggregateDeltaRecordsAreTheComparisonsOwn) {
    using Bytes = std::vector<uint8_t>;
    // Gives only the element bytes. The records are put together later, so one set of bytes can
    // serve as the earlier or later side and under a channel type that does not match it.
    auto of = [](int64_t channel, uint64_t type, const std::vector<Words> &words, std::vector<uint64_t> stamps = {}) {
        return elementBytes(elements(channel, type, words, stamps));
    };
    const Bytes simpleA = of(1, SimpleType, {{100, 1, 2, 3}}, {11});
    const Bytes simpleB = of(1, SimpleType, {{250, 4, 5, 6}}, {22});
    const Bytes simpleNone = of(1, SimpleType, {{NoValue, 0, 0, 0}});
    const Bytes statesA = of(1, stateType(2), {{0x41, 3, 10, 99}, {0x42, 5, 20, 98}}, {7, 8});
    const Bytes statesB = of(1, stateType(2), {{0x41, 4, 15, 97}, {0x42, 9, 40, 96}}, {9, 3});
    const Bytes statesNone = of(1, stateType(2), {{0x41, 4, NoValue, 0}, {0x42, 9, 40, 0}});
    const Bytes bucketsA = of(1, histogramType(3), {{2, 1, 9, 100}, {0, 0, 0, 999}, {1, 5, 5, 10}});
    const Bytes bucketsB = of(1, histogramType(3), {{2, 3, 8, 500}, {3, 4, 6, 42}, {4, 2, 7, 50}});
    const Bytes bucketsNoSum = of(1, histogramType(3), {{2, 3, 8, 500}, {3, 4, 6, 42}, {4, 2, 7, NoValue}});
    const Bytes arrayA = of(1, arrayType(2), {{NoValue, 5, NoValue, 10}, {1, 2, 3, 4}});
    const Bytes arrayB = of(1, arrayType(2), {{7, NoValue, NoValue, 15}, {0, 4, 9, -4}});
    Bytes simpleLong = simpleB;
    // The buffer grows from 64 to 100 bytes, and the 36 added bytes have a fixed filler, so
    // whatever becomes of them in the result can be compared.
    simpleLong.resize(100, 0x5a);  // one element and part of another
    // One whole element, while the type word used with it still says two states.
    Bytes statesShort(statesB.begin(), statesB.begin() + 64);
    Bytes arrayPartial = arrayB;
    // Cuts 128 bytes to 100. The second element keeps its 32 header bytes and only half of its
    // first value word.
    arrayPartial.resize(100);
    struct Case {
        const char *name;
        uint64_t type;
        Bytes earlier, later;
        bool sharedLegend;  // the later sample a copy of the earlier record, as consecutive samples are
    } cases[] = {
        {"simple", SimpleType, simpleA, simpleB, false},
        {"simple, shared legend", SimpleType, simpleA, simpleB, true},
        {"simple without a value", SimpleType, simpleA, simpleNone, true},
        {"simple, later buffer longer than an element", SimpleType, simpleA, simpleLong, true},
        {"simple, earlier buffer longer than an element", SimpleType, simpleLong, simpleA, true},
        {"states", stateType(2), statesA, statesB, false},
        {"states, shared legend", stateType(2), statesA, statesB, true},
        {"states without a residency", stateType(2), statesA, statesNone, true},
        {"states, fewer later elements", stateType(2), statesA, statesShort, true},
        {"buckets", histogramType(3), bucketsA, bucketsB, true},
        {"buckets without a sum", histogramType(3), bucketsA, bucketsNoSum, true},
        {"arrays", arrayType(2), arrayA, arrayB, false},
        {"arrays, partial later element", arrayType(2), arrayA, arrayPartial, true},
        {"elements of another format", SimpleType, statesA, simpleB, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto earlier = makeChannel(1, c.type);
        setRawBytes(earlier.get(), c.earlier);
        // The copy is made before the later bytes are set, because it still refers to the earlier
        // sample's elements until then.
        Ref<VylMutableDictionaryRef> later =
            c.sharedLegend ? Ref<VylMutableDictionaryRef>(VylDictionaryCreateMutableCopy(nullptr, 0, earlier.get()))
                           : makeChannel(1, c.type);
        setRawBytes(later.get(), c.later);
        Snapshot inputs{earlier.get(), later.get()};

        // The two steps.
        VylErrorRef expectedError = nullptr;
        // Copies the later record but takes the earlier sample's elements as the basis for the
        // blank ones. The comparison then writes the differences into this copy, so the two calls
        // must run in this order.
        Ref<VylMutableDictionaryRef> expected(korvane::copyWithBlankElements(
            later.get(), VylDictionaryGetValue(earlier.get(), korvane::key::RawElements),
            KorvaneChannelGetFormat(later.get())));
        // A failed copy skips the comparison and leaves expectedError null. The two kinds of
        // failure are told apart by this further down.
        const bool compared =
            expected && korvane::_compareSamples(earlier.get(), later.get(), expected.get(), &expectedError) ==
                            korvane::StatusOK;
        Ref<VylErrorRef> ownedExpected(expectedError);

        auto previous = makeAggregate({earlier.get()});
        auto current = makeAggregate({later.get()});
        VylErrorRef error = nullptr;
        Ref<VylMutableDictionaryRef> delta(KorvaneCreateSamplesDelta(previous.get(), current.get(), &error));
        Ref<VylErrorRef> owned(error);
        inputs.expectUnchanged();
        // The case table does not say which pairs succeed. The two steps decide it, and the
        // aggregate delta has to agree with them.
        ASSERT_EQ(static_cast<bool>(delta), compared);
        if (!compared) {
            ASSERT_NE(error, nullptr);
            // If the comparison failed, its own code and reason must come through. If the copy
            // failed there is no error to match, and a bare StatusError is expected.
            EXPECT_EQ(VylErrorGetCode(error), expectedError ? VylErrorGetCode(expectedError) : StatusError);
            EXPECT_EQ(reasonOf(error), expectedError ? reasonOf(expectedError) : NullMessage);
            continue;
        }
        EXPECT_EQ(error, nullptr);
        VylDictionaryRef record = rootRecord(delta.get(), 0);
        // Compares whole buffers, so the length and any bytes past the last full element have to
        // match too.
        EXPECT_EQ(rawBytes(record), rawBytes(expected.get()));
        EXPECT_EQ(VylDictionaryGetCount(record), VylDictionaryGetCount(expected.get()));
        auto own = korvane::asData(VylDictionaryGetValue(record, korvane::key::RawElements));
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, VylDictionaryGetValue(later.get(), korvane::key::RawElements));
        // Equal bytes would not reveal a buffer that is read-only, so the result is asked for a
        // writable pointer.
        EXPECT_NE(VylDataGetMutableBytePtr(const_cast<VylMutableDataRef>(own)), nullptr) << "a buffer it may write";
        // Compares pointers: the record carries the later sample's legend object and not a fresh
        // copy with equal content.
        EXPECT_EQ(VylDictionaryGetValue(record, korvane::key::LegendChannel),
                  VylDictionaryGetValue(later.get(), korvane::key::LegendChannel));
    }
}

}  // namespace
}  // namespace values_test
