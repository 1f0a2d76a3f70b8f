// The remote write request of fixture drivers holding every format: one TimeSeries per series
// with its labels sorted (unescaped, __name__ among them, --label added unless the series has
// it), samples of several frames in order, histograms as classic bucket series, own series, and
// a snappy block that decompresses to the request.
#include <gtest/gtest.h>
#include <snappy.h>

#include <map>

#include "push/encode.h"
#include "push/frames.h"
#include "remote.pb.h"
#include "serve/fixture.h"

using namespace serve_test;

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Keeps the labels in the order they have in the request, so callers can check the encoder's
// sorting instead of hiding it.
Labels labelsOf(const prometheus::TimeSeries &series) {
    Labels out;
    for (const auto &l : series.labels()) out.emplace_back(l.name(), l.value());
    return out;
}

// Used for failure messages; a series without a __name__ label gives an empty string.
std::string nameOf(const prometheus::TimeSeries &series) {
    for (const auto &l : series.labels())
        if (l.name() == "__name__") return l.value();
    return "";
}

// The base class is set up first, then the channels are published, and only then do they get their
// first values.
class PushEncodeTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        publishEveryFormat();
        reportEveryFormat();
    }
};

constexpr int64_t T0 = 1798761600'123'456'789;  // 2027-01-01T00:00:00.123Z

// Everything up to the parsed request lives in an inner block. The request holds its own copies of
// the strings, so the checks run after the frames, the table and the subscription are gone.
TEST_F(PushEncodeTest, TwoFramesGiveOneSeriesEachWithSortedLabelsAndSamplesInOrder) {
    prometheus::WriteRequest request;
    {
        Subscribed s;
        korvane::readings::Table table(s.subscribed.get());
        korvane_push::FrameMaker maker;
        maker.channels(table);
        korvane_push::Frame first = maker.make(s.sample().get(), T0);
        // New values between the two frames, so that a swapped or repeated sample shows: the disk
        // counter goes from 3072 to 4096.
        reportEveryFormat(1);
        korvane_push::Frame second = maker.make(s.sample().get(), T0 + 1'000'000'000);
        second.own.push_back({"korvane_push_queue_samples", {}, 12});
        // The own series was added after make() had counted, so the frame is counted again: 18
        // channel samples and 1 own give 19.
        korvane_push::countSamples(second);
        EXPECT_EQ(first.samples, 18u);
        EXPECT_EQ(second.samples, 19u);

        // The driver label given here clashes with the one the channel series carry. They must
        // keep "Sim", and only the own series may take "not this".
        korvane_push::Encoder encoder({{"host", "web1"}, {"driver", "not this"}});
        std::string raw, packed, unpacked;
        encoder.encode({&first, &second}, raw);
        korvane_push::Encoder::compress(raw, packed);
        // A block starts with the length as a varint, where the stream format has its 0xff header.
        ASSERT_FALSE(packed.empty());
        // The cast matters where char is signed: there a 0xff byte would be -1, never equal to
        // 0xff, and the check could not fail.
        EXPECT_NE(uint8_t(packed[0]), 0xff);
        ASSERT_TRUE(snappy::Uncompress(packed.data(), packed.size(), &unpacked));
        EXPECT_EQ(unpacked, raw);
        ASSERT_TRUE(request.ParseFromString(raw));
    }
    // The frames hold 18 + 19 = 37 samples, but samples with equal labels share one series.
    ASSERT_EQ(request.timeseries_size(), 19);  // 18 of the channels, 1 own
    std::map<Labels, std::vector<std::pair<double, int64_t>>> bySeries;
    for (const auto &series : request.timeseries()) {
        const Labels labels = labelsOf(series);
        // Strictly less, so a label name that occurs twice fails as well as a wrong order.
        for (size_t i = 1; i < labels.size(); ++i) EXPECT_LT(labels[i - 1].first, labels[i].first) << nameOf(series);
        // Must come before the samples are stored, because operator[] creates the entry that this
        // looks for.
        EXPECT_EQ(bySeries.count(labels), 0u) << "a series twice: " << nameOf(series);
        for (const auto &sample : series.samples()) bySeries[labels].emplace_back(sample.value(), sample.timestamp());
    }
    // T0 divided by 1,000,000 drops the 456,789 ns; the second frame is 1,000,000,000 ns later,
    // which is 1000 ms.
    const int64_t ms0 = 1798761600123, ms1 = ms0 + 1000;
    using Samples = std::vector<std::pair<double, int64_t>>;
    // The key is a vector, so its labels must be listed in sorted order. A missing series yields
    // an empty list and fails the comparison.
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_disk_read_bytes_total"}, {"disk", "sda"}, {"driver", "Sim"}, {"host", "web1"}})],
              (Samples{{3072, ms0}, {4096, ms1}}));
    // The value is we"ird\dev with no added backslashes. The reading stays at 9, yet each frame
    // still adds a sample.
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_disk_reads_total"}, {"disk", "we\"ird\\dev"}, {"driver", "Sim"}, {"host", "web1"}})],
              (Samples{{9, ms0}, {9, ms1}}));
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_power_watts"}, {"driver", "Sim"}, {"host", "web1"}, {"power", "package"}})],
              (Samples{{35, ms0}, {35, ms1}}));
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_cpu_time_seconds_total"}, {"cpu", "0"}, {"driver", "Sim"}, {"host", "web1"}, {"mode", "user"}})],
              (Samples{{2.5, ms0}, {2.51, ms1}}));
    // Buckets cumulative as serve writes them, +Inf equal to the count.
    const auto bucket = [&](const char *le) {
        return bySeries[(Labels{{"__name__", "korvane_hub_update_latency_seconds_bucket"}, {"driver", "Sim"}, {"host", "web1"}, {"le", le}})];
    };
    // The totals 1, 3 and 7 stand for 1, 2 and 4 hits in the separate buckets. One more hit in the
    // lowest raises all three to 2, 4 and 8.
    EXPECT_EQ(bucket("1e-06"), (Samples{{1, ms0}, {2, ms1}}));
    EXPECT_EQ(bucket("2e-06"), (Samples{{3, ms0}, {4, ms1}}));
    EXPECT_EQ(bucket("+Inf"), (Samples{{7, ms0}, {8, ms1}}));
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_hub_update_latency_seconds_count"}, {"driver", "Sim"}, {"host", "web1"}})],
              (Samples{{7, ms0}, {8, ms1}}));
    // An own series has no driver label: the one of --label is added.
    EXPECT_EQ(bySeries[(Labels{{"__name__", "korvane_push_queue_samples"}, {"driver", "not this"}, {"host", "web1"}})],
              (Samples{{12, ms1}}));
}

// Frames a and c share a plan while b, between them in time, has another. Series must be matched
// by labels across plans: 18 series of three samples, not 36.
TEST_F(PushEncodeTest, FramesOfTwoPlansShareTheSeriesTheyBothHave) {
    prometheus::WriteRequest request;
    {
        Subscribed s;
        korvane::readings::Table table(s.subscribed.get());
        korvane_push::FrameMaker one, other;  // the same channels under two plans
        one.channels(table);
        other.channels(table);
        korvane_push::Frame a = one.make(s.sample().get(), T0);
        reportEveryFormat(1);
        korvane_push::Frame b = other.make(s.sample().get(), T0 + 1'000'000'000);
        reportEveryFormat(2);
        korvane_push::Frame c = one.make(s.sample().get(), T0 + 2'000'000'000);
        // Without two distinct plans the test would prove nothing about merging.
        ASSERT_NE(a.plan, b.plan);
        std::string raw;
        korvane_push::Encoder encoder;
        encoder.encode({&a, &b, &c}, raw);
        ASSERT_TRUE(request.ParseFromString(raw));
    }
    ASSERT_EQ(request.timeseries_size(), 18);
    int diskSeries = 0;
    for (const auto &series : request.timeseries()) {
        ASSERT_EQ(series.samples_size(), 3) << nameOf(series);
        EXPECT_EQ(series.samples(2).timestamp(), 1798761602123);
        // This encoder has no extra labels, so the full list has no host.
        if (labelsOf(series) == Labels{{"__name__", "korvane_disk_read_bytes_total"}, {"disk", "sda"}, {"driver", "Sim"}}) {
            // The third reading, after 3072 and 4096.
            EXPECT_EQ(series.samples(2).value(), 5120);
            ++diskSeries;
        }
    }
    // Fails if no series matched, in which case the value check above never ran.
    EXPECT_EQ(diskSeries, 1);
}

TEST(PushEncode, FramesWithoutValuesMakeAnEmptyRequestAndTimesBefore1970RoundDown) {
    korvane_push::Frame empty, early;
    // -1.5 ms must become -2; plain integer division would cut it to -1.
    early.wallNanos = -1'500'000;  // 1.5 ms before the epoch
    // Labels are given out of order and the value is 0: they must come out sorted, and the zero
    // must still make a sample.
    early.own.push_back({"korvane_push_queue_samples", {{"b", "2"}, {"a", "1"}}, 0});
    std::string raw;
    korvane_push::Encoder().encode({&empty}, raw);
    EXPECT_EQ(raw, "");
    // The empty frame in front adds no series and does not disturb the one after it.
    korvane_push::Encoder().encode({&empty, &early}, raw);
    prometheus::WriteRequest request;
    ASSERT_TRUE(request.ParseFromString(raw));
    ASSERT_EQ(request.timeseries_size(), 1);
    EXPECT_EQ(labelsOf(request.timeseries(0)), (Labels{{"__name__", "korvane_push_queue_samples"}, {"a", "1"}, {"b", "2"}}));
    ASSERT_EQ(request.timeseries(0).samples_size(), 1);
    EXPECT_EQ(request.timeseries(0).samples(0).timestamp(), -2);
}

}  // namespace
