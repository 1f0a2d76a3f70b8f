// The exposition of fixture drivers holding every format: exact text in both formats (names,
// labels, escapes, base units, cumulative buckets), promtool's verdict, stability between
// scrapes, re-discovery, sampling failures and colliding channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "fixture.h"
#include "support/serve_client.h"

using namespace serve_test;
using korvane_serve::Format;
using korvane_serve::Sampling;
using korvane_serve::Scraper;

namespace {

// The exact answer for the values reportEveryFormat() sets in round 0, so a change to either must
// be matched in the other. The numbers are channel values turned into base units: 250 ticks of
// 1/100 s give 2.5, 1500 ms give 1.5 and 3 KiB give 3072. The histogram's counts 1, 2, 0 and 4 add
// up to buckets of 1, 3, 3 and 7, and its sum is 500 + 3000 + 20000 = 23500 ns. The long tail of
// digits in that sum is floating-point rounding and belongs to the comparison. The duration is 0
// because expose() clears the start time.
const char *const EveryFormatText = R"(# HELP korvane_cpu_time_seconds_total CPU Time: time spent in each state in seconds (Sim, channel unit s)
# TYPE korvane_cpu_time_seconds_total counter
korvane_cpu_time_seconds_total{cpu="0",mode="user",driver="Sim"} 2.5
korvane_cpu_time_seconds_total{cpu="0",mode="idle",driver="Sim"} 10
# HELP korvane_cpu_time_transitions_total CPU Time: transitions into each state (Sim)
# TYPE korvane_cpu_time_transitions_total counter
korvane_cpu_time_transitions_total{cpu="0",mode="user",driver="Sim"} 3
korvane_cpu_time_transitions_total{cpu="0",mode="idle",driver="Sim"} 7
# HELP korvane_disk_io_time_seconds_total Disk io time: running total in seconds (Sim, channel unit ms)
# TYPE korvane_disk_io_time_seconds_total counter
korvane_disk_io_time_seconds_total{disk="sda",driver="Sim"} 1.5
# HELP korvane_disk_read_bytes_total Disk bytes read: running total in bytes (Sim, channel unit KiB)
# TYPE korvane_disk_read_bytes_total counter
korvane_disk_read_bytes_total{disk="sda",driver="Sim"} 3072
# HELP korvane_disk_reads_total Disk reads: running total (Sim, channel unit events)
# TYPE korvane_disk_reads_total counter
korvane_disk_reads_total{disk="we\"ird\\dev",driver="Sim"} 9
# HELP korvane_hub_update_latency_seconds Hub Update update latency: distribution in seconds (Sim, channel unit ns)
# TYPE korvane_hub_update_latency_seconds histogram
korvane_hub_update_latency_seconds_bucket{le="1e-06",driver="Sim"} 1
korvane_hub_update_latency_seconds_bucket{le="2e-06",driver="Sim"} 3
korvane_hub_update_latency_seconds_bucket{le="3e-06",driver="Sim"} 3
korvane_hub_update_latency_seconds_bucket{le="+Inf",driver="Sim"} 7
korvane_hub_update_latency_seconds_count{driver="Sim"} 7
korvane_hub_update_latency_seconds_sum{driver="Sim"} 2.3500000000000002e-05
# HELP korvane_memory_free_blocks Memory Free blocks: current level (Sim)
# TYPE korvane_memory_free_blocks gauge
korvane_memory_free_blocks{node="0",zone="Normal",index="0",driver="Sim"} 5
korvane_memory_free_blocks{node="0",zone="Normal",index="1",driver="Sim"} 6
korvane_memory_free_blocks{node="0",zone="Normal",index="2",driver="Sim"} 7
# HELP korvane_memory_usage_mem_free_bytes Memory Usage MemFree: current level in bytes (Sim, channel unit KiB)
# TYPE korvane_memory_usage_mem_free_bytes gauge
korvane_memory_usage_mem_free_bytes{driver="Sim"} 10240
# HELP korvane_power_watts Power: current level in watts (Sim, channel unit W)
# TYPE korvane_power_watts gauge
korvane_power_watts{power="package",driver="Sim"} 35
# HELP korvane_serve_channels_exposed Channels whose values this scrape exposes
# TYPE korvane_serve_channels_exposed gauge
korvane_serve_channels_exposed 8
# HELP korvane_serve_discoveries_total Times the channels were discovered: at the first scrape and whenever the registry changed
# TYPE korvane_serve_discoveries_total counter
korvane_serve_discoveries_total 1
# HELP korvane_serve_dropped_series Series left out because another channel already gave their name and labels
# TYPE korvane_serve_dropped_series gauge
korvane_serve_dropped_series 0
# HELP korvane_serve_host_read_failures_total Reads of the host's statistics that failed for want of descriptors or memory since korvane serve started, by reason: the channels of a source that could not be read are missing
# TYPE korvane_serve_host_read_failures_total counter
korvane_serve_host_read_failures_total{reason="descriptors"} 0
korvane_serve_host_read_failures_total{reason="memory"} 0
# HELP korvane_serve_late_scrapes_total Scrapes answered 503 since korvane serve started because their sampling did not end within the scrape timeout
# TYPE korvane_serve_late_scrapes_total counter
korvane_serve_late_scrapes_total 0
# HELP korvane_serve_sample_errors_total Samplings that failed since korvane serve started
# TYPE korvane_serve_sample_errors_total counter
korvane_serve_sample_errors_total 0
# HELP korvane_serve_scrape_duration_seconds Time this scrape took to sample the channels and write the answer
# TYPE korvane_serve_scrape_duration_seconds gauge
korvane_serve_scrape_duration_seconds 0
)";

// The metadata lines of text in OpenMetrics: counters' families named without "_total".
std::string openMetricsOf(std::string text) {
    // Multiline lets ^ match at each line's start; without it only the first line could change.
    // Sample lines don't begin with "# ", so they keep their "_total". [a-z_] is enough for the
    // counters in EveryFormatText, whose names hold no digits; a counter with a digit in its name
    // would pass through unchanged. $3 puts back what the optional group took, so only the suffix
    // goes.
    text = std::regex_replace(text, std::regex("^(# (HELP|TYPE) [a-z_]*)_total( .*counter)?", std::regex::multiline),
                              "$1$3");
    // OpenMetrics requires this terminator as the last line of an exposition.
    return text + "# EOF\n";
}

// Names and labels of every series, without values.
std::string seriesOf(const std::string &exposition) {
    // Walks the text line by line and keeps the order of the series, so comparing two results also
    // compares their order.
    std::string out;
    for (size_t at = 0; at < exposition.size();) {
        size_t end = exposition.find('\n', at);
        // A last line without a newline runs to the end of the text; at then moves past the size
        // and the loop ends.
        if (end == std::string::npos) end = exposition.size();
        const std::string line = exposition.substr(at, end - at);
        // Cuts at the last space, not the first, because label values may hold spaces themselves.
        // This relies on the value being the last field, with no timestamp after it.
        if (!line.empty() && line[0] != '#') out += line.substr(0, line.rfind(' ')) + "\n";
        at = end + 1;
    }
    return out;
}

// Gives each test a registry with the "Sim" driver's eight channels already published and holding
// round 0 values. The tests create their own Scraper, so they can publish more drivers before the
// first discovery.
class ExpositionTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        publishEveryFormat();
        reportEveryFormat();
    }
};

TEST_F(ExpositionTest, EveryFormatMapsToItsFamiliesInBaseUnits) {
    Scraper scraper(everyChannel());
    std::shared_ptr<const Sampling> sampling = scraper.scrape();
    // Checked before the text, so that a failed sampling ends the test with its reason instead of
    // a long text difference.
    ASSERT_EQ(sampling->failure, "");
    EXPECT_EQ(expose(*sampling, Format::Text), EveryFormatText);
}

TEST_F(ExpositionTest, OpenMetricsNamesCountersWithoutTotalAndEndsWithEOF) {
    Scraper scraper(everyChannel());
    // The sampling is a temporary that lives until the end of this statement, which is enough
    // because expose() returns a string of its own.
    const std::string open = expose(*scraper.scrape(), Format::OpenMetrics);
    EXPECT_NE(open.find("# TYPE korvane_cpu_time_seconds counter\n"), std::string::npos);
    EXPECT_NE(open.find("# TYPE korvane_serve_sample_errors counter\n"), std::string::npos);
    // Only the metadata drops "_total": the sample line keeps it, with the quote and the backslash
    // escaped as in the text format.
    EXPECT_NE(open.find("korvane_disk_reads_total{disk=\"we\\\"ird\\\\dev\",driver=\"Sim\"} 9\n"), std::string::npos);
    EXPECT_EQ(open, openMetricsOf(EveryFormatText));
}

TEST_F(ExpositionTest, PromtoolAcceptsItWithoutAnyLintWarning) {
    if (!executable("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    Scraper scraper(everyChannel());
    std::string output;
    EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, expose(*scraper.scrape(), Format::Text), output), 0);
    // An exit status of 0 is not enough here: anything promtool prints, a lint remark included,
    // fails the test.
    EXPECT_EQ(output, "");
}

TEST_F(ExpositionTest, ScrapesShowRunningTotalsUnderTheSameNamesAndLabels) {
    Scraper scraper(everyChannel());
    const std::string first = expose(*scraper.scrape(), Format::Text);
    // Round 1 adds one to several raw values: the disk goes from 3 to 4 KiB (4096 bytes), user
    // time from 250 to 251 ticks (2.51 s) and the first bucket from 1 to 2. The histogram's sum
    // becomes 1000 + 3000 + 20000 = 24000 ns.
    reportEveryFormat(1);
    const std::string second = expose(*scraper.scrape(), Format::Text);
    EXPECT_EQ(seriesOf(first), seriesOf(second));
    EXPECT_NE(second.find("korvane_disk_read_bytes_total{disk=\"sda\",driver=\"Sim\"} 4096\n"), std::string::npos);
    EXPECT_NE(second.find("korvane_cpu_time_seconds_total{cpu=\"0\",mode=\"user\",driver=\"Sim\"} 2.51\n"),
              std::string::npos);
    EXPECT_NE(second.find("korvane_hub_update_latency_seconds_bucket{le=\"1e-06\",driver=\"Sim\"} 2\n"), std::string::npos);
    EXPECT_NE(second.find("korvane_hub_update_latency_seconds_sum{driver=\"Sim\"} 2.4e-05\n"), std::string::npos);
    // A level is shown as it stands: 10 KiB in both rounds, not a sum over the scrapes.
    EXPECT_NE(second.find("korvane_memory_usage_mem_free_bytes{driver=\"Sim\"} 10240\n"), std::string::npos);
}

TEST_F(ExpositionTest, ARegistryChangeIsDiscoveredAtTheNextScrape) {
    Scraper scraper(everyChannel());
    EXPECT_EQ(scraper.scrape()->health.discoveries, 1u);
    // Group and channel name lead to the family that "Sim" already fills, so the new series must
    // join it under the same metadata, told apart by its disk and driver labels.
    publish("Late", Driver + 1, {{.group = "Disk", .subgroup = "sdb", .unit = Events, .channels = {{1, type(1, 1), "sdb reads"}}}});
    set(Driver + 1, 1, 0, 4);
    std::shared_ptr<const Sampling> later = scraper.scrape();
    EXPECT_EQ(later->health.discoveries, 2u);
    // The eight channels of "Sim" and the one just published.
    EXPECT_EQ(later->health.channelsExposed, 9u);
    const std::string text = expose(*later, Format::Text);
    EXPECT_NE(text.find("korvane_disk_reads_total{disk=\"we\\\"ird\\\\dev\",driver=\"Sim\"} 9\n"
                        "korvane_disk_reads_total{disk=\"sdb\",driver=\"Late\"} 4\n"),
              std::string::npos)
        << text;

    // Removing a driver is a registry change too, so the count goes from 2 to 3 at the next
    // scrape.
    ASSERT_EQ(QelProviderRemoveEntry(Driver + 1), kQelReturnSuccess);
    const std::string gone = expose(*scraper.scrape(), Format::Text);
    EXPECT_EQ(gone.find("sdb"), std::string::npos);
    EXPECT_NE(gone.find("korvane_serve_discoveries_total 3\n"), std::string::npos);
}

TEST_F(ExpositionTest, AStateChannelWithoutTransitionsHasNoTransitionsFamilyUntilAStateIsEntered) {
    // Ticks are 1/100 s, so the residencies of 100 and 300 set below read as 1 and 3 seconds. Both
    // states start with a transition count of 0.
    publish("Flat", Driver + 3, {{.group = "Device", .subgroup = "Power", .unit = Ticks, .channels = {{1, type(2, 2), "dev0"}}}});
    set(Driver + 3, 1, 0, tag("on"), 0, 100);
    set(Driver + 3, 1, 1, tag("off"), 0, 300);
    Scraper scraper(everyChannel());
    const std::string before = expose(*scraper.scrape(), Format::Text);
    EXPECT_NE(before.find("korvane_device_power_seconds_total{device=\"dev0\",state=\"on\",driver=\"Flat\"} 1\n"
                          "korvane_device_power_seconds_total{device=\"dev0\",state=\"off\",driver=\"Flat\"} 3\n"),
              std::string::npos)
        << before;
    // Searched without "_total" or labels, so metadata lines are ruled out as well as samples.
    EXPECT_EQ(before.find("korvane_device_power_transitions"), std::string::npos);

    set(Driver + 3, 1, 0, tag("on"), 2, 150);
    std::shared_ptr<const Sampling> later = scraper.scrape();
    EXPECT_EQ(later->health.discoveries, 1u);  // the same channels, planned again
    // One state with a count above 0 brings in the family for the whole channel: "off" is listed
    // too, with 0.
    EXPECT_NE(expose(*later, Format::Text)
                  .find("# TYPE korvane_device_power_transitions_total counter\n"
                        "korvane_device_power_transitions_total{device=\"dev0\",state=\"on\",driver=\"Flat\"} 2\n"
                        "korvane_device_power_transitions_total{device=\"dev0\",state=\"off\",driver=\"Flat\"} 0\n"),
              std::string::npos);
}

TEST_F(ExpositionTest, ASamplingFailureSaysWhyAndTheNextScrapeRecovers) {
    Scraper scraper(everyChannel());
    std::string problem;
    // Starting first makes the discovery succeed before the failure is switched on, so what fails
    // below is the sampling. Being an ASSERT, it also has to stand before the switch: leaving the
    // test after it would skip the reset.
    ASSERT_TRUE(scraper.start(problem)) << problem;
    QelProviderHubFailSelector(3, kQelReturnNoResources);
    std::shared_ptr<const Sampling> failed = scraper.scrape();
    // Reset right after the one scrape that should fail, so that the next scrape can recover.
    QelProviderHubFailSelector(3, 0);
    // rfind with position 0 tests for a prefix: it can match only at the very start of the reason.
    EXPECT_EQ(failed->failure.rfind("couldn't sample: ", 0), 0u) << failed->failure;
    EXPECT_EQ(failed->failure.find('\n'), std::string::npos);
    std::shared_ptr<const Sampling> recovered = scraper.scrape();
    EXPECT_EQ(recovered->failure, "");
    // The count outlives the failure: the good sampling after it still reports 1.
    EXPECT_EQ(recovered->health.sampleErrors, 1u);
    EXPECT_EQ(recovered->health.channelsExposed, 8u);
}

TEST_F(ExpositionTest, NoChannelsAtTheStartIsAFailure) {
    // An empty aggregate with no reason given: the scraper has to supply the message itself.
    Scraper scraper([](std::string &) { return KorvaneCreateAggregate(0); });
    std::string problem;
    EXPECT_FALSE(scraper.start(problem));
    EXPECT_EQ(problem, "no channels match");
    // Here the callback returns null and writes its own reason, which must come out of start()
    // unchanged. The lambda captures nothing; its parameter merely shares the name of the outer
    // variable.
    Scraper failing([](std::string &problem) -> VylMutableDictionaryRef {
        problem = "no such group";
        return nullptr;
    });
    EXPECT_FALSE(failing.start(problem));
    EXPECT_EQ(problem, "no such group");
}

TEST_F(ExpositionTest, ChannelsThatWouldRepeatASeriesAreLeftOutAndCounted) {
    // The same channel from a second driver of the same name, and a gauge that takes the name of
    // the exporter's own counter family.
    publish("Sim", Driver + 2, {{.group = "Disk", .subgroup = "sda", .unit = KiB, .channels = {{2, type(1, 1), "sda bytes read"}}},
                                {.group = "Serve", .subgroup = "Sample", .unit = Plain, .level = true,
                                 .channels = {{3, type(1, 1), "errors"}}}});
    set(Driver + 2, 2, 0, 1);
    set(Driver + 2, 3, 0, 1);
    Scraper scraper(everyChannel());
    std::shared_ptr<const Sampling> sampling = scraper.scrape();
    const std::string text = expose(*sampling, Format::Text);
    // One for the repeated disk series and one for the gauge. The gauge's name lacks the "_total"
    // of the exporter's counter in the text format, but OpenMetrics names that counter's family
    // without the suffix, and there the two would meet.
    EXPECT_EQ(sampling->health.droppedSeries, 2u);
    EXPECT_NE(text.find("korvane_serve_dropped_series 2\n"), std::string::npos);
    // 3072 is the value from Driver; the channel left out holds 1 KiB and would have shown 1024.
    EXPECT_NE(text.find("korvane_disk_read_bytes_total{disk=\"sda\",driver=\"Sim\"} 3072\n"), std::string::npos);
    // Values are stripped first, since two copies of the series would differ in value and a search
    // of the full text could miss them.
    EXPECT_EQ(seriesOf(text).find("korvane_disk_read_bytes_total{disk=\"sda\",driver=\"Sim\"}\nkorvane_disk_read_bytes_total{disk=\"sda\",driver=\"Sim\"}"),
              std::string::npos);
    // The brace limits the search to the gauge, which would carry a driver label; the exporter's
    // own counter has no labels and stays in the text.
    EXPECT_EQ(text.find("korvane_serve_sample_errors{"), std::string::npos);
    // An extra check where promtool exists; without it the expectations above still count, so the
    // test is not skipped.
    if (executable("/usr/bin/promtool")) {
        std::string output;
        EXPECT_EQ(runWithInput({"/usr/bin/promtool", "check", "metrics"}, text, output), 0) << output;
    }
}

}  // namespace
