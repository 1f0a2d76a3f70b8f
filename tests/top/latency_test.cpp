// korvane top: the latency strip from histogram channels of the Latency group.
#include <gtest/gtest.h>

#include "top/latency_panel.h"
#include "top/render.h"

namespace korvane_top {
namespace {

using korvane::readings::Bucket;
using korvane::readings::Channel;

// A histogram over a 2 s interval with hits in the log2 microsecond buckets given by index
// (bucket 0 ends at 1 us, bucket i at 2^i us).
Channel latency(const std::string &group, const std::string &subgroup, const std::string &name,
                const std::vector<std::pair<int, double>> &hits) {
    Channel c;
    c.identity.group = group;
    c.identity.subgroup = subgroup;
    c.identity.name = name;
    c.identity.baseUnit = "s";
    c.identity.format = KorvaneFormatHistogram;
    // Both flags are set, so a histogram without hits stands for a quiet interval and not for a
    // missing reading.
    c.reading.present = c.reading.interval = true;
    c.reading.seconds = 2;
    double count = 0;
    for (int i = 0; i < 25; ++i) {
        Bucket b;
        // Edges are in seconds: bucket 7 runs from 64 to 128 us, and the last, bucket 24, ends at
        // 2^24 us, about 16.8 s.
        b.low = i == 0 ? 0 : double(1 << (i - 1)) * 1e-6;
        b.high = double(1 << i) * 1e-6;
        // Set to zero rather than left unset, so the sum below can read the count of a bucket that
        // is not in hits.
        b.count = 0;
        for (const auto &[at, n] : hits)
            if (at == i) b.count = n;
        count += *b.count;
        c.reading.buckets.push_back(b);
    }
    c.reading.count = count;
    // The 2 is the interval's length in seconds and must change with reading.seconds: 100 hits
    // give 50 per second.
    c.reading.countRate = count / 2;
    return c;
}

Model latencyModel() {
    Model model;
    const std::vector<Channel> channels = {
        latency("Latency", "vda", "vda read", {{7, 50}, {8, 49}, {11, 1}}),   // (64,128], (128,256], (1024,2048] us
        latency("Latency", "vda", "vda write", {{10, 4}}),                    // (512,1024] us
        latency("Latency", "loop0", "loop0 read", {}),
        latency("Latency", "loop0", "loop0 write", {}),
        latency("Latency", "sdb", "sdb write", {{14, 10}}),                   // (8.19,16.4] ms
        latency("Latency", "Run queue", "host", {{2, 600}, {3, 390}, {6, 10}}),
        latency("Latency", "Run queue", "cpu0", {{2, 600}}),
    };
    // The order matters to the tests, which expect vda as disk 0 and sdb as disk 2, with loop0
    // between them.
    for (const Channel &c : channels) EXPECT_TRUE(addLatency(model.latency, c)) << c.identity.name;
    return model;
}

TEST(LatencyModel, DisksTakeTheirReadAndWriteHistogramsAndTheHostItsRunQueue) {
    const Model model = latencyModel();
    const LatencyModel &l = model.latency;
    ASSERT_TRUE(l.present);
    ASSERT_EQ(l.disks.size(), 3u);
    EXPECT_EQ(l.disks[0].name, "vda");
    EXPECT_EQ(l.disks[0].read.count, 100);
    EXPECT_EQ(l.disks[0].read.rate, 50);
    // Of 100 reads, 50 lie in the bucket that ends at 128 us, so the median is that edge. The next
    // 49 bring the total to 99, which puts p99 at 256 us, and the last read's bucket ends at 2048
    // us.
    EXPECT_NEAR(*l.disks[0].read.p50, 128e-6, 1e-12);
    EXPECT_NEAR(*l.disks[0].read.p99, 256e-6, 1e-12);
    EXPECT_NEAR(*l.disks[0].read.max, 2048e-6, 1e-12);
    EXPECT_EQ(l.disks[0].write.count, 4);
    EXPECT_EQ(l.disks[2].name, "sdb");
    EXPECT_FALSE(l.disks[2].read.count);  // no read channel
    ASSERT_TRUE(l.hasRunQueue);
    EXPECT_EQ(l.runQueue.count, 1000);  // the host's, not cpu0's

    // Histograms of other groups stay with the generic panel; other formats are not taken.
    LatencyModel other;
    EXPECT_FALSE(addLatency(other, latency("Fixture", "Latency", "request latency", {{1, 1}})));
    Channel simple = latency("Latency", "vda", "vda read", {});
    simple.identity.format = KorvaneFormatSimple;
    EXPECT_FALSE(addLatency(other, simple));
    // A refused channel must leave the model untouched, or an empty strip would be drawn.
    EXPECT_FALSE(other.present);
}

TEST(LatencyPanel, ALinePerBusyDiskAndTheRunQueueOfTheHost) {
    const std::vector<Panel> panels = renderPanels(latencyModel(), 100, Style{false, false, true});
    ASSERT_EQ(panels.size(), 1u);
    const Panel &p = panels[0];
    EXPECT_EQ(p.name, "Latency");
    ASSERT_EQ(p.header.size(), 1u);
    EXPECT_EQ(lineText(p.header[0]),
              "Latency   read p50     p99     max  reads/s write p50     p99     max writes/s");
    std::vector<std::string> body;
    for (const Line &l : p.body) body.push_back(lineText(l));
    // Percentiles are interpolated inside a bucket. The 4 writes of vda lie between 512 and 1024
    // us: half way is 768 us, and 99% of the way is 1019 us, shown as 1.02 ms. For the run queue,
    // hit 500 of the 600 between 2 and 4 us gives 2 + 2 x 500/600 = 3.67 us. loop0 had no hits in
    // either direction and is only counted in the note.
    EXPECT_EQ(body, (std::vector<std::string>{
                        " vda        128 us  256 us 2.05 ms     50/s    768 us 1.02 ms 1.02 ms      2/s",
                        " sdb             -       -       -        -   12.3 ms 16.3 ms 16.4 ms      5/s",
                        " 1 idle disk not shown",
                        " run queue (host)  p50 3.67 us  p99 8.00 us  max 64.0 us  500/s",
                    }));
}

TEST(LatencyPanel, NoStripWithoutTheGroupAndAQuietIntervalSaysSo) {
    EXPECT_TRUE(renderPanels(Model{}, 100, Style{}).empty());
    Model model;
    // The channel is taken although all its buckets are zero: the strip depends on the channel
    // being there, not on hits.
    ASSERT_TRUE(addLatency(model.latency, latency("Latency", "Run queue", "host", {})));
    const std::vector<Panel> panels = renderPanels(model, 100, Style{});
    ASSERT_EQ(panels.size(), 1u);
    ASSERT_EQ(panels[0].body.size(), 1u);
    EXPECT_EQ(lineText(panels[0].body[0]), " run queue (host)  no waits this interval");
}

}  // namespace
}  // namespace korvane_top
