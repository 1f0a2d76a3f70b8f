// The command over the fixture trees of three host shapes (tests/linux/data/hosts, written by
// make_hosts.py): korvane_at_root reads the tree named by KORVANE_TEST_ROOT as the host. Each
// shape's table below says what its report, JSON and --lines must show; the trees do not change
// while the command runs, so every counter is at rest and every level is the file's value.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tool_test;
using Names = std::vector<std::string>;

// The CPU time states, in the order the driver publishes them (as the report and JSON name them).
const Names CpuStates = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};
const Names SoftIrqKinds = {"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};
const Names PressureFields = {"some", "full", "some avg10", "some avg60", "some avg300", "full avg10", "full avg60", "full avg300"};
// Three resources times the eight pressure fields give 24 names, such as "memory pressure full
// avg10". Objects of one source file are initialized from top to bottom, so this has to stay below
// PressureFields, which it reads, and above Shapes, which reads it through withPressure.
const Names CgroupPressure = [] {
    Names fields;
    for (const char *resource : {"cpu", "memory", "io"})
        for (const std::string &f : PressureFields) fields.push_back(std::string(resource) + " pressure " + f);
    return fields;
}();
// The list is taken by value and extended: vm2's 11 fields become 35, the figure the categories
// test at the end counts on.
Names withPressure(Names fields) {
    fields.insert(fields.end(), CgroupPressure.begin(), CgroupPressure.end());
    return fields;
}

// The rows of Shapes fill these members by position, so a new member needs a value at the same
// place in all three rows. An empty list means that the host has none of the kind, and the tests
// then expect its block or channels to be absent.
struct Shape {
    // Also the tree's directory under KORVANE_HOSTS_DIR and the suffix of the test's name, for
    // which GoogleTest takes letters, digits and underscores.
    const char *name;
    // Where there is cpufreq this is the number of policies too: server64 has one policy per CPU.
    int cpus;
    Names idleStates;   // each CPU's cpuidle states; none without cpuidle
    Names frequencies;  // each cpufreq policy's states; none without cpufreq
    // The order of these matters: the report's rows are compared with them as they stand, and the
    // JSON test sorts a copy where its own list comes sorted.
    Names network, storage, fileSystems, zones, pressure, cgroups;
    Names cgroupFields;                 // the channels of each cgroup, after its name
    Names cgroupDevices;                // the disks the cgroups do I/O on: a subgroup each
    std::map<std::string, Names> sensors;  // by subgroup
    Names energy;
    // Paths are compared whole and not split, since subgroups and names can hold slashes
    // themselves: in "Cgroups/user.slice/user.slice pids" the subgroup is user.slice and the name
    // is "user.slice pids".
    std::map<std::string, double> levels;  // "group/subgroup/name": the value in base units
    Names blocks;        // the report's block titles with --all
    Names blocksAtRest;  // ... and without: the blocks that show a level or a share
    // Titles alone would miss a row too many inside a block that belongs there; this count catches
    // it. It depends on how wide tables are split into bands, so a changed column can move it.
    size_t linesAtRest;  // one interval of the report without --all, its header included
};

// Sizes the files give in kB are multiplied by 1024, and frequencies stand in Hz: cpu1's
// 2199998000 is 2199.998 MHz. vm2 has to stay first, as the categories test takes Shapes[0] for
// it.
const Shape Shapes[] = {
    {"vm2", 2, {}, {}, {"lo", "ens3"}, {"vda"}, {"/", "/boot/efi"}, {"node0 DMA", "node0 DMA32"}, {},
     {"init.scope", "system.slice", "user.slice"},
     withPressure({"cpu usage", "cpu user", "cpu system", "memory", "memory low events", "memory high events",
                   "memory max events", "memory oom events", "memory oom kills", "pids", "pids max"}),
     {}, {}, {},
     {{"Memory/Usage/MemTotal", 2014224.0 * 1024}, {"Memory/Usage/SwapTotal", 0}, {"Memory/HugePages/pages", 0},
      {"CPU/Current frequency/cpu1", 2199998000.0}, {"CPU/Load/avg1", 0.08},
      {"Network protocols/TCP/TCP established", 2}, {"Cgroups/user.slice/user.slice memory", 3 * 64 * 1048576.0},
      {"Cgroups/user.slice/user.slice pids", 36}, {"Cgroups/Left out/cgroups left out", 0}},
     {"Hub", "CPU/Time", "CPU/Events", "CPU/Tasks", "Network", "Storage", "Memory/Usage", "Memory/HugePages",
      "Memory/Free blocks", "File systems", "File systems/Files", "Network protocols", "CPU/Current frequency",
      "Cgroups", "Cgroups/Left out", "CPU/Load", "Memory/VM", "CPU/Softirqs ops/s"},
     {"Hub", "CPU/Tasks", "Memory/Usage", "Memory/HugePages", "Memory/Free blocks", "File systems",
      "File systems/Files", "Network protocols", "CPU/Current frequency", "Cgroups", "CPU/Load"},
     72},
    {"vm15", 15, {"POLL", "haltpoll idle"}, {}, {"lo", "ifb0", "ifb1", "eth0"}, {"vda", "zram0"}, {"/"},
     {"node0 DMA", "node0 DMA32", "node0 Normal"}, {"cpu", "memory", "io"},
     {"init.scope", "system.slice", "user.slice"},
     withPressure({"cpu usage", "cpu user", "cpu system", "cpu periods", "cpu throttled periods", "cpu throttled"}),
     {}, {}, {},
     {{"Memory/Usage/MemTotal", 24678064.0 * 1024}, {"Memory/Usage/SwapTotal", 0},
      {"CPU/Current frequency/cpu0", 2596122000.0}, {"CPU/Current frequency/cpu1", 2596118000.0},
      {"CPU/Load/avg1", 12.5}, {"Pressure/cpu/cpu some avg10", 0.18}},
     {"Hub", "CPU/Time", "CPU/Events", "CPU/Tasks", "CPU/Idle", "Network", "Storage", "Memory/Usage",
      "Memory/HugePages", "Memory/Free blocks", "Pressure", "File systems", "File systems/Files", "Network protocols",
      "CPU/Current frequency", "Cgroups", "Cgroups/Left out", "CPU/Load", "Memory/VM", "CPU/Softirqs ops/s"},
     {"Hub", "CPU/Tasks", "Memory/Usage", "Memory/HugePages", "Memory/Free blocks", "Pressure", "File systems",
      "File systems/Files", "Network protocols", "CPU/Current frequency", "CPU/Load"},
     37},
    {"server64", 64, {"POLL", "C1", "C1E", "C6"}, {"3101MHz", "3100MHz", "2600MHz", "2100MHz", "1600MHz", "800MHz"},
     {"lo", "eno1", "eno2", "docker0"}, {"loop0", "nvme0n1", "nvme1n1", "dm-0"}, {"/", "/boot/efi", "/home"},
     {"node0 DMA", "node0 DMA32", "node0 Normal", "node1 Normal"}, {"cpu", "memory", "io", "irq"},
     {"init.scope", "machine.slice", "system.slice", "user.slice", "system.slice/sshd.service",
      "user.slice/user-1000.slice", "user.slice/user-1000.slice/session-3.scope"},
     withPressure({"cpu usage", "cpu user", "cpu system", "memory", "bytes read", "bytes written", "reads", "writes",
                   "cpu periods", "cpu throttled periods", "cpu throttled", "memory low events",
                   "memory high events", "memory max events", "memory oom events", "memory oom kills", "pids",
                   "pids max"}),
     {"nvme0n1", "nvme1n1"},
     {{"Temperature",
       {"coretemp (hwmon0) Package id 0", "coretemp (hwmon0) Core 0", "coretemp (hwmon0) Core 1",
        "coretemp (hwmon1) Package id 1", "coretemp (hwmon1) Core 0", "coretemp (hwmon1) Core 1", "nvme Composite"}},
      {"Power", {"power_meter power1"}},
      {"Thermal zones", {"x86_pkg_temp (thermal_zone0)", "x86_pkg_temp (thermal_zone1)"}}},
     {"package-0 (intel-rapl:0)", "dram (intel-rapl:0:0)", "package-1 (intel-rapl:1)", "dram (intel-rapl:1:0)"},
     {{"Memory/Usage/SwapTotal", 8388604.0 * 1024}, {"Memory/Usage/SwapFree", 8123452.0 * 1024},
      {"Memory/HugePages/pages", 1024}, {"Memory/HugePages/free pages", 1000},
      {"Memory/HugePages/hugetlb", 2147483648.0}, {"CPU/Current frequency/policy3", 1200008000.0},
      {"Sensors/Temperature/coretemp (hwmon1) Package id 1", 55}, {"Sensors/Temperature/nvme Composite", 38.85},
      {"Sensors/Power/power_meter power1", 412}, {"Sensors/Thermal zones/x86_pkg_temp (thermal_zone0)", 52},
      {"Cgroups/system.slice/system.slice memory", 3 * 64 * 1048576.0}, {"File systems/Files/open file handles", 24576},
      {"Cgroups/user.slice/user-1000.slice/session-3.scope/user.slice/user-1000.slice/session-3.scope pids max", 4915},
      {"Cgroups/system.slice/sshd.service/system.slice/sshd.service pids", 60}},
     {"Hub", "CPU/Time", "CPU/Events", "CPU/Tasks", "CPU/Frequency", "CPU/Idle", "Network", "Storage",
      "Memory/Usage", "Memory/HugePages", "Memory/Free blocks", "Pressure", "Energy", "Sensors/Temperature",
      "Sensors/Power", "Sensors/Thermal zones", "File systems", "File systems/Files", "Network protocols",
      "CPU/Current frequency", "Cgroups", "Cgroups/Left out", "Cgroups/nvme0n1", "Cgroups/nvme1n1", "CPU/Load",
      "Memory/VM", "CPU/Softirqs ops/s"},
     {"Hub", "CPU/Tasks", "Memory/Usage", "Memory/HugePages", "Memory/Free blocks", "Pressure",
      "Sensors/Temperature", "Sensors/Power", "Sensors/Thermal zones", "File systems", "File systems/Files",
      "Network protocols", "CPU/Current frequency", "Cgroups", "CPU/Load"},
     197},
};

std::string rootOf(const Shape &shape) { return std::string(KORVANE_HOSTS_DIR) + "/" + shape.name; }

ToolRun runAt(const Shape &shape, std::vector<std::string> args) {
    RunOptions options;
    options.program = KORVANE_AT_ROOT_PATH;
    options.environment = {"KORVANE_TEST_ROOT=" + rootOf(shape)};
    return runTool(std::move(args), options);
}

// The entries of first come ahead of the counted ones: numbered("cpu", 2, {"all"}) gives all,
// cpu0, cpu1.
Names numbered(const std::string &prefix, int count, const Names &first = {}) {
    Names names = first;
    for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// Works on its own copy, so a shape's table keeps its order for the tests that depend on it.
Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

// ---- The report ---------------------------------------------------------------------------

struct ReportBlock {
    std::string title;
    Names columns;  // a table's column names, over all its bands
    Names rows;     // a table's row labels, once each; pairs blocks have none
};

// "a  b c   d" -> {"a", "b c", "d"}: cells are set apart by two spaces or more.
Names cells(const std::string &line) {
    Names out;
    for (size_t at = 0; at < line.size();) {
        at = line.find_first_not_of(' ', at);
        // Blanks at the end of a line leave nothing to find, and the loop stops there without
        // adding an empty cell.
        if (at == std::string::npos) break;
        size_t end = line.find("  ", at);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

// The blocks of the report's first interval. A header line starts with a group's name; the bands
// of a wide table repeat its header and are one block.
std::vector<ReportBlock> reportBlocks(const std::string &out) {
    // Case counts in the match, which keeps the row label "cpu0" from passing for the group CPU.
    // "Network protocols" needs no entry of its own: it begins with Network and a blank, and its
    // title is then read whole from the first cell.
    static const Names Groups = {"Hub", "CPU", "Network", "Storage", "Memory", "Pressure", "Energy", "Sensors",
                                 "File systems", "Cgroups"};
    std::vector<ReportBlock> blocks;
    int intervals = 0;
    for (const std::string &line : lines(out)) {
        if (startsWith(line, "=== ") && ++intervals > 1) break;
        if (startsWith(line, "=== ")) continue;
        bool header = false;
        // The character after the name must be a slash, a blank or the end of the line, so a
        // longer word that begins with a group's name is no header. The length is tested first,
        // which keeps the index inside the line.
        for (const std::string &g : Groups)
            header |= startsWith(line, g) && (line.size() == g.size() || line[g.size()] == '/' || line[g.size()] == ' ');
        if (header) {
            Names parts = cells(line);
            // A header that repeats the title of the block before it opens a further band, and its
            // columns are appended to the same block. With 64 CPUs the softirq table has 65
            // columns, which are gathered here in order over its bands.
            if (blocks.empty() || blocks.back().title != parts[0]) blocks.push_back({parts[0], {}, {}});
            blocks.back().columns.insert(blocks.back().columns.end(), parts.begin() + 1, parts.end());
        } else if (!blocks.empty() && !startsWith(line, "  ")) {
            const std::string label = cells(line).at(0);
            Names &rows = blocks.back().rows;
            // The later bands list the same rows again, so a label already there is skipped.
            if (std::find(rows.begin(), rows.end(), label) == rows.end()) rows.push_back(label);
        }
    }
    return blocks;
}

// The pointer leads into the caller's vector and holds as long as that does. Null stands for a
// block the report doesn't show, which PerCpuLinesFoldAtAnyCount relies on for CPU/Idle.
const ReportBlock *blockNamed(const std::vector<ReportBlock> &blocks, const std::string &title) {
    for (const ReportBlock &b : blocks)
        if (b.title == title) return &b;
    return nullptr;
}

Names titles(const std::vector<ReportBlock> &blocks) {
    Names out;
    for (const ReportBlock &b : blocks) out.push_back(b.title);
    return out;
}

// GoogleTest finds this through the namespace of Shape and prints the name for a failing
// parameter, in place of the object's bytes.
void PrintTo(const Shape &shape, std::ostream *out) { *out << shape.name; }

class HostShape : public ::testing::TestWithParam<Shape> {};

TEST_P(HostShape, TheReportHasTheShapesBlocksAndInstances) {
    const Shape &shape = GetParam();
    ToolRun run = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--all"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<ReportBlock> blocks = reportBlocks(run.out);
    // Sorted on both sides, as the table says which blocks appear and not where. That also settles
    // that a shape without cpuidle or cpufreq shows no such block, so the conditions further down
    // need no else.
    EXPECT_EQ(sorted(titles(blocks)), sorted(shape.blocks)) << run.out;
    // An absent block turns into one telltale row such as "(no block Storage)", so the comparison
    // fails with the block's name in its message.
    auto rowsOf = [&](const std::string &title) {
        const ReportBlock *b = blockNamed(blocks, title);
        return b ? b->rows : Names{"(no block " + title + ")"};
    };
    EXPECT_EQ(rowsOf("CPU/Time"), numbered("cpu", shape.cpus, {"all"}));
    EXPECT_EQ(blockNamed(blocks, "CPU/Time")->columns, CpuStates);
    if (!shape.idleStates.empty()) {
        EXPECT_EQ(rowsOf("CPU/Idle"), numbered("cpu", shape.cpus));
        EXPECT_EQ(blockNamed(blocks, "CPU/Idle")->columns, shape.idleStates);
    }
    if (!shape.frequencies.empty()) {
        EXPECT_EQ(rowsOf("CPU/Frequency"), numbered("policy", shape.cpus));
        EXPECT_EQ(blockNamed(blocks, "CPU/Frequency")->columns, shape.frequencies);
    }
    EXPECT_EQ(rowsOf("Network"), shape.network);
    EXPECT_EQ(rowsOf("Storage"), shape.storage);
    EXPECT_EQ(rowsOf("File systems"), shape.fileSystems);
    EXPECT_EQ(rowsOf("Memory/Free blocks"), shape.zones);
    EXPECT_EQ(rowsOf("Cgroups"), shape.cgroups);
    if (!shape.pressure.empty()) {
        EXPECT_EQ(rowsOf("Pressure"), shape.pressure);
    }
    EXPECT_EQ(rowsOf("Network protocols"), (Names{"TCP", "UDP"}));
    EXPECT_EQ(rowsOf("Hub"), Names{"update latency"});
    // Softirqs with --all: a line per kind, a column per CPU after the total, in bands.
    EXPECT_EQ(rowsOf("CPU/Softirqs ops/s"), SoftIrqKinds);
    EXPECT_EQ(blockNamed(blocks, "CPU/Softirqs ops/s")->columns, numbered("cpu", shape.cpus, {"all"}));
}

TEST_P(HostShape, AtRestTheReportShowsItsLevelsOnly) {
    // Nothing moves in a fixture tree: every rate and share is zero, so only the blocks with a
    // level (memory, load, temperatures, file systems, ...) or the hub's own count show.
    const Shape &shape = GetParam();
    ToolRun run = runAt(shape, {"sample", "--interval", "100ms", "--count", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A block stays for its levels: vm2's cgroups have memory and pids, so Cgroups is expected;
    // vm15's have neither, and its Cgroups block goes.
    EXPECT_EQ(sorted(titles(reportBlocks(run.out))), sorted(shape.blocksAtRest)) << run.out;
    EXPECT_EQ(lines(run.out).size(), shape.linesAtRest) << run.out;
}

TEST_P(HostShape, PerCpuLinesFoldAtAnyCount) {
    const Shape &shape = GetParam();
    ToolRun run = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--all", "--no-per-cpu", "--group", "CPU"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<ReportBlock> blocks = reportBlocks(run.out);
    // Folding leaves the total and nothing else: as a row in CPU/Time, and as a column in the
    // softirq block, where the CPUs are columns.
    EXPECT_EQ(blockNamed(blocks, "CPU/Time")->rows, Names{"all"});
    EXPECT_EQ(blockNamed(blocks, "CPU/Idle"), nullptr) << "idle states are per CPU only";
    EXPECT_EQ(blockNamed(blocks, "CPU/Softirqs ops/s")->columns, Names{"all"});
    // Policies aren't folded, although server64 has as many of them as CPUs.
    if (!shape.frequencies.empty()) {
        EXPECT_EQ(blockNamed(blocks, "CPU/Frequency")->rows, numbered("policy", shape.cpus));
    }
    // Looks for a label such as cpu7 in whatever block it may appear, not just those named above.
    // The cast matters because isdigit is undefined for a negative char.
    for (const std::string &line : lines(run.out))
        EXPECT_FALSE(startsWith(line, "cpu") && line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3])))
            << line;
}

TEST_P(HostShape, IdleDevicesShowOnlyWithAll) {
    // Storage at rest: no row is shown but the interval's header; with --all every whole disk in
    // every band of the 17 fields (partitions and loop devices without a backing file left out).
    const Shape &shape = GetParam();
    ToolRun quiet = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--group", "Storage"});
    ToolRun all = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--group", "Storage", "--all"});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(lines(quiet.out).size(), 1u) << quiet.out;
    size_t bands = 0;
    for (const std::string &line : lines(all.out)) bands += startsWith(line, "Storage ");
    EXPECT_GE(bands, 2u) << all.out;
    // The interval's header, then for each band its own header and one row per disk: with two
    // bands, vm15's two disks would make 1 + 2 * 3 = 7 lines.
    EXPECT_EQ(lines(all.out).size(), 1 + bands * (1 + shape.storage.size())) << all.out;
}

// ---- JSON and --lines ---------------------------------------------------------------------

using Json = nlohmann::ordered_json;

TEST_P(HostShape, JsonHasTheShapesChannelsStatesAndLevels) {
    const Shape &shape = GetParam();
    ToolRun run = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lines(run.out).size(), 1u);
    // Json is the ordered variant, which keeps keys as the document has them; the plain one sorts
    // them, and the order of the states checked below would be lost.
    const Json parsed = Json::parse(run.out);
    std::map<std::string, Names> names;  // "group/subgroup" -> channel names in discovery order
    std::map<std::string, Names> states;  // "group/subgroup/name" -> state names in order
    std::map<std::string, double> levels;
    for (const Json &c : parsed["channels"]) {
        const std::string where = c["group"].get<std::string>() + "/" + c["subgroup"].get<std::string>();
        const std::string path = where + "/" + c["name"].get<std::string>();
        names[where].push_back(c["name"]);
        if (c["format"] == "state")
            for (const auto &s : c["states"].items()) states[path].push_back(s.key());
        // A level that comes without a value is passed over, and if the shape's table asks for it,
        // the count in the last loop fails.
        if (c["kind"] == "level" && c.contains("value")) levels[path] = c["value"].get<double>();
        if (c["kind"] == "counter" && c["format"] == "simple") {
            EXPECT_EQ(c["change"], 0) << path << ": nothing moves in a fixture tree";
            EXPECT_EQ(c["rate"], 0) << path;
        }
    }
    // The total is called cpu here, while the report labels the same row all.
    EXPECT_EQ(names["CPU/Time"], numbered("cpu", shape.cpus, {"cpu"}));
    for (const std::string &cpu : names["CPU/Time"]) EXPECT_EQ(states["CPU/Time/" + cpu], CpuStates) << cpu;
    // Looking up an absent key gives an empty list, which is what a shape without cpuidle expects,
    // and adds the key to the map. The added key has no bearing on the later checks, as subgroups
    // isn't asked about CPU.
    EXPECT_EQ(names["CPU/Idle"], shape.idleStates.empty() ? Names{} : numbered("cpu", shape.cpus));
    for (const std::string &cpu : names["CPU/Idle"]) EXPECT_EQ(states["CPU/Idle/" + cpu], shape.idleStates) << cpu;
    EXPECT_EQ(names["CPU/Frequency"], shape.frequencies.empty() ? Names{} : numbered("policy", shape.cpus));
    for (const std::string &p : names["CPU/Frequency"]) EXPECT_EQ(states["CPU/Frequency/" + p], shape.frequencies) << p;
    // The current frequency of each policy, or of each CPU from /proc/cpuinfo without cpufreq.
    EXPECT_EQ(names["CPU/Current frequency"], numbered(shape.frequencies.empty() ? "cpu" : "policy", shape.cpus));
    // vm15 must have 15 * 10 = 150 of them, which leaves none over for a total such as CPU/Time
    // has.
    EXPECT_EQ(names["CPU/Softirqs"].size(), size_t(shape.cpus) * SoftIrqKinds.size());

    // The map goes through its keys in sorted order, so the results are compared with sorted
    // lists. The slash in the prefix keeps "Network protocols" out of Network, and what follows it
    // is the subgroup: "File systems//boot/efi" gives /boot/efi. File systems/Files is passed over
    // because it is no mount point.
    auto subgroups = [&](const std::string &group) {
        Names out;
        for (const auto &[where, list] : names)
            if (startsWith(where, group + "/") && where != "File systems/Files") out.push_back(where.substr(group.size() + 1));
        return out;
    };
    EXPECT_EQ(subgroups("Network"), sorted(shape.network));
    EXPECT_EQ(subgroups("Storage"), sorted(shape.storage));
    EXPECT_EQ(subgroups("File systems"), sorted(shape.fileSystems));
    EXPECT_EQ(subgroups("Pressure"), sorted(shape.pressure));
    // A subgroup per cgroup, per disk the cgroups do I/O on, and the count of those left out.
    Names cgroupSubgroups = shape.cgroups;
    cgroupSubgroups.insert(cgroupSubgroups.end(), shape.cgroupDevices.begin(), shape.cgroupDevices.end());
    cgroupSubgroups.push_back("Left out");
    EXPECT_EQ(subgroups("Cgroups"), sorted(cgroupSubgroups));
    for (const std::string &cgroup : shape.cgroups) {
        Names fields;
        // A cgroup's channels carry its name in front: "user.slice memory" without the first 10 +
        // 1 characters is memory.
        for (const std::string &n : names["Cgroups/" + cgroup]) fields.push_back(n.substr(cgroup.size() + 1));
        EXPECT_EQ(sorted(fields), sorted(shape.cgroupFields)) << cgroup;
    }
    EXPECT_EQ(names["Memory/Free blocks"], shape.zones);
    Names sensorGroups;
    for (const auto &[subgroup, list] : shape.sensors) {
        sensorGroups.push_back(subgroup);
        EXPECT_EQ(names["Sensors/" + subgroup], list) << subgroup;
    }
    // Both lists are in key order already, one from the shape's map and one from names, so neither
    // is sorted. A shape without sensors expects none here.
    EXPECT_EQ(subgroups("Sensors"), sensorGroups);
    EXPECT_EQ(names["Energy/"], shape.energy);
    for (const auto &[path, value] : shape.levels) {
        // The count has to come first: levels[path] would create an absent entry as 0, and an
        // expected 0, such as vm2's SwapTotal, would then pass without its channel.
        ASSERT_EQ(levels.count(path), 1u) << path;
        EXPECT_DOUBLE_EQ(levels[path], value) << path;
    }
}

TEST_P(HostShape, LinesDescribeEveryStateOfEveryCpu) {
    const Shape &shape = GetParam();
    ToolRun time = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--lines", "--group", "CPU",
                                 "--subgroup", "Time"});
    ASSERT_EQ(time.status, 0) << time.err;
    // A header line, then a line per state for the total and for each CPU: vm2 gives 1 + 10 * 3 =
    // 31.
    EXPECT_EQ(lines(time.out).size(), 1 + CpuStates.size() * size_t(shape.cpus + 1));

    ToolRun idle = runAt(shape, {"sample", "--interval", "100ms", "--count", "1", "--lines", "--group", "CPU",
                                 "--subgroup", "Idle"});
    // A selection that matches nothing is an error with status 1 and its own message, not an empty
    // report.
    if (shape.idleStates.empty()) {
        EXPECT_EQ(idle.status, 1);
        EXPECT_EQ(idle.err, "korvane: no channels match --group CPU --subgroup Idle\n");
        return;
    }
    ASSERT_EQ(idle.status, 0) << idle.err;
    const Names out = lines(idle.out);
    // Fatal on a mismatch because the loop below indexes out without checking; server64 must have
    // 1 + 4 * 64 = 257 lines.
    ASSERT_EQ(out.size(), 1 + shape.idleStates.size() * size_t(shape.cpus)) << idle.out;
    // "    cpu7[    POLL] = { ..." : each CPU's states in order under their full names, a name
    // shorter than 8 right-aligned in 8.
    size_t at = 1;
    for (int cpu = 0; cpu < shape.cpus; ++cpu)
        for (const std::string &name : shape.idleStates) {
            // The min keeps the subtraction from wrapping round for names over 8 characters:
            // "haltpoll idle" has 13 and gets no padding, while C1 gets six blanks.
            const std::string prefix = "cpu" + std::to_string(cpu) + "[" +
                                       std::string(8 - std::min<size_t>(8, name.size()), ' ') + name + "] = ";
            // Indentation is dropped first. On a line of nothing but blanks the search returns
            // npos, which min turns into the line's length, so that substr gives an empty string
            // and doesn't throw.
            const std::string line = out[at].substr(std::min(out[at].size(), out[at].find_first_not_of(' ')));
            EXPECT_TRUE(startsWith(line, prefix)) << out[at] << " (wanted " << prefix << ")";
            ++at;
        }
}

TEST(HostShapeCategories, ASelectionKeepsEveryChannelWithOneOfItsCategories) {
    // vm2's cgroups count as cpu, memory and storage: memory,storage keeps them with the memory,
    // disk and file-system channels.
    const Shape &vm2 = Shapes[0];
    const std::vector<Listed> all = listRows(runAt(vm2, {"list"}).out);
    size_t wanted = 0, cgroups = 0;
    for (const Listed &r : all) {
        wanted += inCategories(r, {"memory", "storage"});
        cgroups += startsWith(r.group, "Cgroups/");
    }
    ToolRun run = runAt(vm2, {"list", "--categories", "memory,storage"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Listed> kept = listRows(run.out);
    EXPECT_EQ(kept.size(), wanted);
    // Three cgroups with 11 fields of their own and 24 of pressure each make 105; the last one
    // brings 106.
    EXPECT_EQ(cgroups, 3u * 35 + 1);  // and the count of cgroups left out
    size_t keptCgroups = 0;
    for (const Listed &r : kept) keptCgroups += startsWith(r.group, "Cgroups/");
    EXPECT_EQ(keptCgroups, cgroups);
}

// Without this the TEST_P bodies would not run. The lambda names each instance after its shape, so
// a single one can be chosen by filter, as in Shapes/HostShape.IdleDevicesShowOnlyWithAll/vm2.
INSTANTIATE_TEST_SUITE_P(Shapes, HostShape, ::testing::ValuesIn(Shapes),
                         [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.name); });

}  // namespace
