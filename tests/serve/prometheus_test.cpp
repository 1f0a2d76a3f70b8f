// A real Prometheus scrapes korvane serve every second on loopback, into a temporary storage
// directory; its HTTP API then shows the target up and rates of the CPU time counter and of the
// hub latency histogram's buckets. Both processes are started and stopped here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/serve_client.h"

using namespace serve_test;

namespace {

const char *const Prometheus = "/usr/bin/prometheus";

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

// The result of an instant query, or null when Prometheus did not answer with success.
nlohmann::json query(uint16_t port, const std::string &promql) {
    Reply reply = get(port, "/api/v1/query?query=" + urlEncode(promql));
    if (reply.status != 200) return nullptr;
    nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return nullptr;
    return answer["data"]["result"];
}

// Polls the query until it gives at least one series, for up to limit.
nlohmann::json awaitSeries(uint16_t port, const std::string &promql, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        nlohmann::json result = query(port, promql);
        if ((result.is_array() && !result.empty()) || Clock::now() >= deadline) return result;
        std::this_thread::sleep_for(250ms);
    }
}

TEST(ServePrometheus, ARealPrometheusScrapesItAndComputesRates) {
    if (!executable(Prometheus)) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    char dirTemplate[] = "/tmp/korvane-prometheus-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::filesystem::path dir = dirTemplate;

    Child serve;
    ASSERT_TRUE(serve.start({KORVANE_TOOL_PATH, "serve", "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(serve.waitFor("/metrics\n", 10s)) << serve.errText();
    const uint16_t servePort = portOf(serve.errText());
    ASSERT_NE(servePort, 0);

    std::ofstream(dir / "prometheus.yml") << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  scrape_timeout: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: korvane\n"
                                             "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << servePort << "']\n";
    const uint16_t promPort = freePort();
    ASSERT_NE(promPort, 0);
    Child prometheus;
    ASSERT_TRUE(prometheus.start({Prometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                                  "--storage.tsdb.path=" + (dir / "data").string(),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                                 (dir / "prometheus.log").string()));

    nlohmann::json up = awaitSeries(promPort, "up{job=\"korvane\"} == 1", 20s);
    ASSERT_TRUE(up.is_array() && up.size() == 1) << up.dump();
    EXPECT_EQ(up[0]["value"][1], "1");
    nlohmann::json cpu = awaitSeries(promPort, "rate(korvane_cpu_time_all_seconds_total[10s])", 15s);
    ASSERT_TRUE(cpu.is_array() && !cpu.empty()) << cpu.dump();
    EXPECT_EQ(cpu[0]["metric"]["driver"], "KorvaneCPUTime");
    nlohmann::json buckets = awaitSeries(promPort, "rate(korvane_hub_update_latency_seconds_bucket[10s])", 10s);
    ASSERT_TRUE(buckets.is_array() && buckets.size() >= 2) << buckets.dump();
    // Every scrape updates the hub once, so the latency histogram counts about one per second.
    nlohmann::json count = query(promPort, "rate(korvane_hub_update_latency_seconds_count[10s])");
    ASSERT_TRUE(count.is_array() && count.size() == 1) << count.dump();
    const double perSecond = std::stod(count[0]["value"][1].get<std::string>());
    EXPECT_GT(perSecond, 0.1);
    EXPECT_LT(perSecond, 3.0);

    EXPECT_EQ(prometheus.stop(SIGTERM, 10s), 0);
    EXPECT_EQ(serve.stop(SIGTERM, 5s), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
