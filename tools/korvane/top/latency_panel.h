// korvane top: the latency strip. Per disk a line of read and write latency (p50, p99, the
// highest bucket that counted, operations per second) and a line of the host's run-queue latency,
// from the histograms of the Latency group; shown only while that group has channels.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "readings/readings.h"

namespace korvane_top {

struct Model;
struct Panel;
struct Style;

// One histogram's figures over the last interval, in base units (seconds; count per second).
struct LatencyFigures {
    korvane::readings::Number count, rate, p50, p99, max;
};

struct LatencyDisk {
    std::string name;
    LatencyFigures read, write;
};

struct LatencyModel {
    bool present = false;            // the Latency group has channels
    std::vector<LatencyDisk> disks;  // in channel order
    LatencyFigures runQueue;         // the host's ("host"); empty without one
    bool hasRunQueue = false;
};

// Takes the channel when it is a histogram of the Latency group (true), else leaves it (false).
bool addLatency(LatencyModel &latency, const korvane::readings::Channel &channel);

// The strip, appended to `out` when the model has a Latency group.
void latencyPanel(const Model &model, std::size_t width, const Style &style, std::vector<Panel> &out);

}  // namespace korvane_top
