// korvane record --push against real receivers started here on loopback: a Prometheus with its
// remote write receiver, and VictoriaMetrics. The receiver's HTTP API then holds the host's CPU
// time, the hub latency histogram's buckets and a memory level with the values and times of the
// recording, read back through readings. The outage: the receiver stops for 20 s while pushing at
// 1 s and starts again; every sample arrives, none twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "push/frames.h"
#include "support/serve_client.h"

using namespace serve_test;

namespace {

const char *const PrometheusPath = "/usr/bin/prometheus";
const char *const VictoriaMetricsPath = "/usr/bin/victoria-metrics";

std::string urlEncode(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

using Points = std::vector<std::pair<int64_t, double>>;  // (milliseconds, value)

// The samples a series selector holds in a receiver, oldest first.
struct Receiver {
    bool victoria = false;
    uint16_t port = 0;
    std::filesystem::path dir;
    Child child;

    bool start() {
        if (port == 0) port = freePort();
        if (victoria)
            return child.start({VictoriaMetricsPath, "-httpListenAddr=127.0.0.1:" + std::to_string(port),
                                "-storageDataPath=" + (dir / "data").string(), "-retentionPeriod=100y",
                                "-search.latencyOffset=0s", "-search.disableCache"},
                               (dir / "receiver.log").string());
        std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1m\n";
        return child.start({PrometheusPath, "--config.file=" + (dir / "prometheus.yml").string(),
                            "--storage.tsdb.path=" + (dir / "data").string(), "--web.enable-remote-write-receiver",
                            "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                           (dir / "receiver.log").string());
    }
    bool ready(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            Reply reply = get(port, victoria ? "/health" : "/-/ready");
            if (reply.status == 200) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write"; }

    // Every series of the selector and its samples, keyed by the series' labels as JSON text.
    std::map<std::string, Points> samples(const std::string &selector) {
        std::map<std::string, Points> out;
        if (victoria) {
            Reply reply = get(port, "/api/v1/export?match[]=" + urlEncode(selector));
            if (reply.status != 200) return out;
            std::istringstream lines(reply.body);
            for (std::string line; std::getline(lines, line);) {
                nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                if (j.is_discarded()) continue;
                nlohmann::json metric = j["metric"];
                Points &points = out[metric.dump()];
                for (size_t i = 0; i < j["timestamps"].size(); ++i)
                    points.emplace_back(j["timestamps"][i].get<int64_t>(), j["values"][i].get<double>());
                std::sort(points.begin(), points.end());
            }
            return out;
        }
        Reply reply = get(port, "/api/v1/query?query=" + urlEncode(selector + "[1h]"));
        nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
        if (reply.status != 200 || j.is_discarded() || j.value("status", "") != "success") return out;
        for (auto &series : j["data"]["result"]) {
            Points &points = out[series["metric"].dump()];
            for (auto &v : series["values"])
                points.emplace_back(int64_t(std::llround(v[0].get<double>() * 1000)), std::stod(v[1].get<std::string>()));
        }
        return out;
    }
};

// The recorded samples of the series of a family whose labels include `match` (name, value), by
// the labels as the receivers show them (with __name__), read back from the recording.
std::map<std::string, Points> recorded(const std::string &dir, const std::string &name,
                                       const std::vector<std::pair<std::string, std::string>> &match) {
    std::map<std::string, Points> out;
    korvane_push::readRecorded(dir, INT64_MIN, INT64_MAX, [&](korvane_push::Frame &&frame) {
        if (!frame.plan) return true;
        for (const auto &family : frame.plan->families()) {
            for (const auto &s : family.series) {
                if (s.name != name || std::isnan(frame.values[s.value])) continue;
                bool matches = true;
                for (const auto &m : match)
                    matches = matches && std::find(s.labels.begin(), s.labels.end(), m) != s.labels.end();
                if (!matches) continue;
                nlohmann::json metric = {{"__name__", s.name}};
                for (const auto &[k, v] : s.labels) metric[k] = v;
                out[metric.dump()].emplace_back(frame.wallNanos / 1000000, frame.values[s.value]);
            }
        }
        return true;
    });
    return out;
}

// Polls until the receiver holds as many samples of the selector as expected (or the time is up).
std::map<std::string, Points> await(Receiver &receiver, const std::string &selector,
                                    const std::map<std::string, Points> &expected, std::chrono::milliseconds limit) {
    size_t want = 0;
    for (const auto &[k, v] : expected) want += v.size();
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::map<std::string, Points> got = receiver.samples(selector);
        size_t have = 0;
        for (const auto &[k, v] : got) have += v.size();
        if (have >= want || Clock::now() >= deadline) return got;
        std::this_thread::sleep_for(250ms);
    }
}

void expectSame(const std::map<std::string, Points> &got, const std::map<std::string, Points> &expected, double tolerance) {
    ASSERT_EQ(got.size(), expected.size());
    for (const auto &[labels, points] : expected) {
        SCOPED_TRACE(labels);
        auto found = got.find(labels);
        ASSERT_NE(found, got.end());
        ASSERT_EQ(found->second.size(), points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(found->second[i].first, points[i].first);
            EXPECT_NEAR(found->second[i].second, points[i].second, tolerance * std::max(1.0, std::abs(points[i].second)));
        }
    }
}

class PushReceiverTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        receiver_.victoria = GetParam();
        const char *binary = receiver_.victoria ? VictoriaMetricsPath : PrometheusPath;
        if (!executable(binary))
            GTEST_SKIP() << binary << " is not installed (scripts/install-deps.sh installs it)";
        char dirTemplate[] = "/tmp/korvane-push-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        receiver_.dir = dirTemplate;
        history_ = (receiver_.dir / "history").string();
        ASSERT_TRUE(receiver_.start());
        ASSERT_TRUE(receiver_.ready(20s)) << "the receiver did not start; see " << (receiver_.dir / "receiver.log");
    }
    void TearDown() override {
        if (receiver_.dir.empty()) return;
        receiver_.child.stop(SIGTERM, 10s);
        std::error_code ignored;
        std::filesystem::remove_all(receiver_.dir, ignored);
    }
    // VictoriaMetrics keeps values as decimals of 12 digits or so.
    double tolerance() const { return receiver_.victoria ? 1e-9 : 0; }

    Receiver receiver_;
    std::string history_;
};

TEST_P(PushReceiverTest, TheReceiverHoldsTheRecordedCpuTimeHistogramAndLevel) {
    Child record;
    ASSERT_TRUE(record.start({KORVANE_TOOL_PATH, "record", "--dir", history_, "--interval", "1s", "--count", "5",
                              "--push", receiver_.url(), "--push-label", "host=test"}));
    ASSERT_EQ(record.wait(30s), 0) << record.errText();
    EXPECT_EQ(record.errText(), "");

    const struct {
        std::string name, selector;
        std::vector<std::pair<std::string, std::string>> match;
    } families[] = {
        {"korvane_cpu_time_all_seconds_total", "korvane_cpu_time_all_seconds_total{mode=\"user\"}", {{"mode", "user"}}},
        {"korvane_hub_update_latency_seconds_bucket", "korvane_hub_update_latency_seconds_bucket", {}},
        {"korvane_memory_usage_mem_total_bytes", "korvane_memory_usage_mem_total_bytes", {}},
    };
    for (const auto &family : families) {
        SCOPED_TRACE(family.name);
        std::map<std::string, Points> expected = recorded(history_, family.name, family.match);
        // Every series carries the --label.
        std::map<std::string, Points> labelled;
        for (auto &[labels, points] : expected) {
            nlohmann::json metric = nlohmann::json::parse(labels);
            metric["host"] = "test";
            labelled[metric.dump()] = points;
        }
        ASSERT_FALSE(labelled.empty());
        EXPECT_EQ(labelled.begin()->second.size(), 6u);  // the first interval's earlier sample too
        if (family.name == "korvane_hub_update_latency_seconds_bucket") {
            EXPECT_GE(labelled.size(), 2u);
        }
        expectSame(await(receiver_, family.selector, labelled, 15s), labelled, tolerance());
    }
    // The pusher's own series went too, with the samples it had sent when the last one was taken.
    std::map<std::string, Points> sent = receiver_.samples("korvane_push_samples_sent_total");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent.begin()->second.back().second, 0);
}

TEST_P(PushReceiverTest, AfterAnOutageEverySampleArrivesAndNoneTwice) {
    // A queue of 200 samples holds a sampling or so (the CPU time alone has ten series): most of
    // the outage is sent from the recording. The outage refuses connections at once; the timeout
    // is long enough that a receiver slow to answer on a loaded host is not taken for a lost
    // request (whose resend VictoriaMetrics would keep twice).
    Child record;
    ASSERT_TRUE(record.start({KORVANE_TOOL_PATH, "record", "--dir", history_, "--interval", "1s", "--push",
                              receiver_.url(), "--push-queue-samples", "200", "--push-batch-samples", "200",
                              "--push-timeout", "5s"}));
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(receiver_.child.stop(SIGTERM, 20s), 0);
    std::this_thread::sleep_for(20s);
    ASSERT_TRUE(receiver_.start());
    ASSERT_TRUE(receiver_.ready(20s));
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(record.stop(SIGTERM, 15s), 0);
    const std::string err = record.errText();

    const std::string selector = "korvane_cpu_time_all_seconds_total{mode=\"user\"}";
    std::map<std::string, Points> expected = recorded(history_, "korvane_cpu_time_all_seconds_total", {{"mode", "user"}});
    ASSERT_EQ(expected.size(), 1u);
    const size_t frames = expected.begin()->second.size();
    EXPECT_GE(frames, 30u);
    std::map<std::string, Points> got = await(receiver_, selector, {{"", expected.begin()->second}}, 20s);
    ASSERT_EQ(got.size(), 1u);
    // The same times, each once (Prometheus would take a second copy silently; VictoriaMetrics
    // keeps it, so there a duplicate shows).
    std::vector<int64_t> want, have;
    for (const auto &[t, v] : expected.begin()->second) want.push_back(t);
    for (const auto &[t, v] : got.begin()->second) have.push_back(t);
    EXPECT_EQ(have, want);
    // The outage was said once, and so was the return.
    const std::string refused = ": cannot connect";
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;
    EXPECT_NE(err.find("korvane push: sending again after "), std::string::npos) << err;
    // Nothing was dropped: what the queue let go came from the recording.
    std::map<std::string, Points> dropped = receiver_.samples("korvane_push_samples_dropped_total");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped.begin()->second.back().second, 0);
}

TEST_P(PushReceiverTest, ARecorderStartedAgainSendsWhatTheEarlierRunCouldNot) {
    ASSERT_EQ(receiver_.child.stop(SIGTERM, 20s), 0);
    const std::vector<std::string> args = {KORVANE_TOOL_PATH, "record", "--dir", history_, "--interval", "1s",
                                           "--count", "3", "--group", "CPU", "--push", receiver_.url(),
                                           "--push-timeout", "1s"};
    Child first;
    ASSERT_TRUE(first.start(args));
    EXPECT_EQ(first.wait(30s), 0) << first.errText();
    EXPECT_NE(first.errText().find("korvane record: stopped with samples not pushed yet"), std::string::npos)
        << first.errText();
    ASSERT_TRUE(receiver_.start());
    ASSERT_TRUE(receiver_.ready(20s));
    Child second;
    ASSERT_TRUE(second.start(args));
    EXPECT_EQ(second.wait(30s), 0) << second.errText();
    EXPECT_EQ(second.errText(), "");
    // Both runs' samples, each once: four a run (the first interval's earlier sample too).
    std::map<std::string, Points> expected = recorded(history_, "korvane_cpu_time_all_seconds_total", {{"mode", "user"}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected.begin()->second.size(), 8u);
    expectSame(await(receiver_, "korvane_cpu_time_all_seconds_total{mode=\"user\"}", expected, 15s), expected, tolerance());
}

TEST_P(PushReceiverTest, PushDirSendsARecordingThroughASmallQueue) {
    Child record;
    ASSERT_TRUE(record.start({KORVANE_TOOL_PATH, "record", "--dir", history_, "--interval", "200ms", "--count", "5",
                              "--group", "CPU"}));
    ASSERT_EQ(record.wait(30s), 0) << record.errText();
    std::map<std::string, Points> expected = recorded(history_, "korvane_cpu_time_all_seconds_total", {{"mode", "user"}});
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected.begin()->second.size(), 6u);
    // A queue smaller than two samplings: the reading waits for the sender, nothing is dropped.
    Child push;
    ASSERT_TRUE(push.start({KORVANE_TOOL_PATH, "push", "--dir", history_, "--url", receiver_.url(), "--queue-samples",
                            "20", "--batch-samples", "20"}));
    ASSERT_EQ(push.wait(30s), 0) << push.errText();
    EXPECT_NE(push.errText().find("korvane push: 6 samplings of " + history_ + ": "), std::string::npos) << push.errText();
    EXPECT_NE(push.errText().find(" samples sent, 0 dropped\n"), std::string::npos) << push.errText();
    expectSame(await(receiver_, "korvane_cpu_time_all_seconds_total{mode=\"user\"}", expected, 15s), expected, tolerance());
}

INSTANTIATE_TEST_SUITE_P(Receivers, PushReceiverTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "VictoriaMetrics" : "Prometheus"; });

}  // namespace
