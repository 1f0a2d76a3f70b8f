// The vocabulary: category names against the host drivers' bits, unit labels against the
// library's own labels, the README's tables against both, and the one channel filter rule.
#include "readings/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "linux/host_driver.h"
#include "qel/QelHost.h"
#include "readings/readings.h"
#include "readings/selection.h"

namespace {

using namespace readings_test;
namespace readings = korvane::readings;

// The label the library gives a channel of unit word `unit` ("" for none).
std::string libraryLabel(uint64_t unit) {
    // The label is read from a channel, not from a unit word, so this builds an aggregate of one
    // channel whose unit info carries the word and reads the label back from that channel.
    vyl::Ref<VylMutableDictionaryRef> aggregate(KorvaneCreateAggregate(0));
    vyl::Ref<VylMutableDictionaryRef> info(KorvaneCreateUnitInfo(unit));
    EXPECT_EQ(KorvaneAddChannelDescription(aggregate.get(), 1, VYLSTR("units"), 1, KorvaneFormatSimple, nullptr,
                                           nullptr, nullptr, info.get(), nullptr),
              KorvaneStatusOK);
    // Stays "" when the iteration visits no channel, so a failed add shows up in the caller as a
    // wrong label as well as in the check above.
    std::string label;
    KorvaneIterate(aggregate.get(), [&label](VylMutableDictionaryRef channel) -> int32_t {
        label = readings::textOf(KorvaneChannelGetUnitLabel(channel));
        return KorvaneIterResultContinue;
    });
    return label;
}

// Both sides are ordered vectors, so moving a category within the table fails here just as a
// changed name or bit does. The joined text of categoryList() depends on the same order.
TEST(Vocabulary, CategoriesAreTheHostDriversBits) {
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"cpu", qel_linux::CategoryCPU},         {"memory", qel_linux::CategoryMemory},
        {"network", qel_linux::CategoryNetwork}, {"storage", qel_linux::CategoryStorage},
        {"energy", qel_linux::CategoryEnergy},   {"pressure", qel_linux::CategoryPressure},
        {"hub", qel_linux::CategoryHub},         {"sensors", qel_linux::CategorySensors},
    };
    std::vector<std::pair<std::string, uint16_t>> table;
    for (const readings::Category &c : readings::categories()) table.emplace_back(std::string(c.name), c.bit);
    EXPECT_EQ(table, expected);
    EXPECT_EQ(readings::categoryList(), "cpu, memory, network, storage, energy, pressure, hub, sensors");
}

// Named bits come out in table order, and the bits without a name are gathered into one
// hexadecimal number at the end: 0x180 is 0x80 (sensors) plus 0x100, and 0x300 stays one item
// instead of becoming 0x100 and 0x200. An empty mask reads "-".
TEST(Vocabulary, CategoryNamesBothWays) {
    const struct {
        uint16_t mask;
        const char *names;
    } cases[] = {
        {0, "-"}, {0x80, "sensors"}, {0x3, "cpu,memory"}, {0xC, "network,storage"},
        {0x180, "sensors,0x100"}, {0x300, "0x300"}, {0xFFFF, "cpu,memory,network,storage,energy,pressure,hub,sensors,0xff00"},
    };
    for (const auto &c : cases) EXPECT_EQ(readings::categoryNames(c.mask), c.names) << c.mask;
    EXPECT_EQ(readings::categoryBit("sensors"), std::optional<uint16_t>(0x80));
    EXPECT_EQ(readings::categoryBit("hub"), std::optional<uint16_t>(0x40));
    // A name must match one category exactly: no other case, no surrounding space, no
    // comma-separated list, and the empty string is not a category.
    for (const char *unknown : {"", "Sensors", "gpu", "cpu,memory", " cpu"})
        EXPECT_EQ(readings::categoryBit(unknown), std::nullopt) << unknown;
}

// Every label of the tables is the library's label of its unit word, and reads back as that word.
TEST(Vocabulary, UnitLabelsAreTheLibrarysLabels) {
    // Checks one label in three directions: the library gives it for the word, the label with its
    // base gives the word back, and a filter takes it. The empty label of a base without one still
    // converts, but it is no filter, hence !label.empty().
    auto check = [](const std::string &label, uint8_t base, uint64_t scale) {
        const uint64_t word = QelUnitWord(base, scale);
        EXPECT_EQ(libraryLabel(word), label) << std::hex << word;
        EXPECT_EQ(readings::unitWordForLabel(label, base), std::optional<uint64_t>(word)) << label;
        EXPECT_EQ(readings::isUnitLabel(label), !label.empty()) << label;
    };
    for (const readings::BaseUnit &b : readings::baseUnits()) {
        // A whole label stands without the base's label, so the same text is expected for every
        // base. That is why unitWordForLabel() needs the base too: the label alone does not settle
        // the word.
        for (const readings::ScaleLabel &w : readings::wholeLabels()) check(std::string(w.label), b.base, w.scale);
        // Bits take their labels from the data table instead of from a prefix and a base label, so
        // this branch skips the two checks below it.
        if (b.base == kQelUnitBits) {
            for (const readings::ScaleLabel &d : readings::dataLabels())
                if (d.channelLabel) check(std::string(d.label), b.base, d.scale);
            continue;
        }
        // Scale 0 is the bare base unit. The prefixes that follow are put in front of its label;
        // where that label is empty, the prefix alone is the expected label.
        check(std::string(b.label), b.base, 0);
        for (const readings::ScaleLabel &p : readings::unitPrefixes())
            check(std::string(p.label) + std::string(b.label), b.base, p.scale);
    }
    // Labels to convert to only: the library labels no channel so, and a filter refuses them.
    for (const readings::ScaleLabel &d : readings::dataLabels()) {
        if (d.channelLabel) continue;
        const uint64_t word = QelUnitWord(kQelUnitBits, d.scale);
        // If the library did give a channel this label, the entry would belong with the channel
        // labels, and refusing it as a filter would hide channels.
        EXPECT_NE(libraryLabel(word), d.label);
        EXPECT_FALSE(readings::isUnitLabel(d.label)) << d.label;
        EXPECT_EQ(readings::unitWordForLabel(d.label, kQelUnitBits), std::optional<uint64_t>(word)) << d.label;
    }
    // A worked case that does not come from the table: the base is the bit, so kB is 10^3 times 8,
    // or 8000 bits.
    EXPECT_EQ(readings::unitWordForLabel("kB", kQelUnitBits),
              std::optional<uint64_t>(QelUnitWord(kQelUnitBits, QelScalePowerOfTen(3) | QelScaleFactor(8))));
}

TEST(Vocabulary, WhatAUnitFilterTakes) {
    for (const char *label : {"-", "B", "KiB", "b", "s", "ms", "us", "ns", "J", "uJ", "W", "C", "mC", "Hz", "kHz",
                              "MHz", "events", "packets", "k", "1Gticks", "hwticks?"})
        EXPECT_TRUE(readings::isUnitLabel(label)) << label;
    // Matching is exact here too: a trailing space, another case or an extra letter is refused. kB
    // is refused although it converts, as the check above shows.
    for (const char *label : {"", "furlongs", "kB", "MB", "kb", "KiBs", "ms ", "S", "sec", "--"})
        EXPECT_FALSE(readings::isUnitLabel(label)) << label;
    // A label converts only within its own base: milliseconds are no amount of bits, and bytes no
    // amount of seconds.
    EXPECT_EQ(readings::unitWordForLabel("ms", kQelUnitBits), std::nullopt);
    EXPECT_EQ(readings::unitWordForLabel("B", kQelUnitSeconds), std::nullopt);
    EXPECT_EQ(readings::unitWordForLabel("s", 42), std::nullopt);
    EXPECT_EQ(std::string(readings::unitFilterRule()), "takes a unit label (B, KiB, s, ms, J, W, ...) or a 64-bit unit word");
}

// A filter selects every unit the host drivers publish by the label list shows for it.
TEST(Vocabulary, EveryHostUnitHasALabelAFilterTakes) {
    using namespace qel_linux;
    // Labels do not tell all words apart: UnitSeconds and unitSecondsDividedBy(100) both show "s",
    // and UnitNone and UnitHundredths both show "-". Code that needs the scale must keep the unit
    // word.
    const std::pair<uint64_t, const char *> units[] = {
        {UnitNone, "-"},           {UnitEvents, "events"},   {UnitPackets, "packets"},
        {UnitBytes, "B"},          {UnitKiB, "KiB"},         {UnitSeconds, "s"},
        {UnitMilliseconds, "ms"},  {UnitMicroseconds, "us"}, {UnitNanoseconds, "ns"},
        {UnitMicrojoules, "uJ"},   {UnitMicrowatts, "uW"},   {UnitMillivolts, "mV"},
        {UnitMilliamperes, "mA"},  {UnitHertz, "Hz"},        {UnitKilohertz, "kHz"},
        {UnitMegahertz, "MHz"},    {UnitMillicelsius, "mC"}, {UnitHundredths, "-"},
        {unitSecondsDividedBy(100), "s"},
    };
    for (const auto &[word, shown] : units) {
        EXPECT_EQ(readings::shownUnitLabel(libraryLabel(word)), shown) << std::hex << word;
        EXPECT_TRUE(readings::isUnitLabel(shown)) << shown;
    }
}

// The readings' base units agree with the table and the library's labels, for every base unit.
TEST(Vocabulary, ReadingsBaseUnitsAgree) {
    // The counter is wider than uint8_t because a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned base = 0; base < 256; ++base) {
        // The word carries a milli scale on purpose: a function that forgot to drop the scale
        // would give "ms" where "s" is expected, which a word of scale 0 could not reveal.
        const uint64_t word = QelUnitWord(uint8_t(base), kQelScaleMilli);
        EXPECT_EQ(readings::baseUnitOf(word), readings::valueUnitOf(word)) << base;
        const char *label = readings::baseUnitLabel(word);
        if (label == nullptr) {
            EXPECT_STREQ(readings::baseLabel(word), "??") << base;
            continue;
        }
        EXPECT_EQ(readings::baseLabel(word), libraryLabel(readings::valueUnitOf(word))) << base;
        EXPECT_EQ(std::string(label), libraryLabel(QelUnitWord(uint8_t(base), 0))) << base;
    }
    // The no-value word is a special case: its label is empty, not null, and valueUnitOf() hands
    // it back unchanged instead of stripping a scale from it.
    EXPECT_STREQ(readings::baseUnitLabel(uint64_t(KorvaneNoValue)), "");
    EXPECT_EQ(readings::valueUnitOf(uint64_t(KorvaneNoValue)), uint64_t(KorvaneNoValue));
}

// ---- The README's tables ---------------------------------------------------------------------

// The rows (cells trimmed) of the README table under the header line `header`.
std::vector<std::vector<std::string>> readmeTable(const std::string &header) {
    // The checks here are EXPECT because ASSERT returns without a value and so cannot be used in
    // this function. A file that does not open gives no rows and also fails the check at the end.
    std::ifstream in(KORVANE_README);
    EXPECT_TRUE(in) << KORVANE_README;
    std::vector<std::vector<std::string>> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            // The header must match the whole line, spaces included, so rewording a README header
            // means changing the test that asks for it. The header itself is not returned as a
            // row.
            inside = line == header;
            continue;
        }
        if (line.empty() || line[0] != '|') break;
        if (line.starts_with("|---")) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar avoids an empty first cell, and the closing bar adds none
        // because getline finds nothing after it: "| cpu | 0x1 | x |" gives three cells. A bar
        // inside a cell would split it.
        std::stringstream split(line.substr(1));
        for (std::string cell; std::getline(split, cell, '|');) {
            const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
            // A blank cell has no first character to keep; without this test substr() would be
            // called at npos and throw.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        rows.push_back(cells);
    }
    EXPECT_TRUE(inside) << "no table headed " << header;
    return rows;
}

// The words written in backticks in a cell.
std::vector<std::string> quoted(const std::string &cell) {
    std::vector<std::string> words;
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        const size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        words.push_back(cell.substr(at + 1, end - at - 1));
        // Moves past the closing backtick, which would otherwise be taken as the opening one of
        // the next word. A backtick without a partner ends the search.
        at = end + 1;
    }
    return words;
}

// Keeps the entries whose channelLabel is the opposite of conversionOnly: by default those a
// channel can carry, with true those for conversion only. Prefixes and whole labels pass through
// the same test, so an entry with channelLabel false would drop out of their README rows.
template <class Span>
std::vector<std::string> labelsOf(const Span &labels, bool conversionOnly = false) {
    std::vector<std::string> out;
    for (const readings::ScaleLabel &l : labels)
        if (l.channelLabel != conversionOnly) out.emplace_back(l.label);
    return out;
}

TEST(Vocabulary, TheReadmeCategoryTableIsTheTable) {
    std::vector<std::pair<std::string, std::string>> readme, table;
    for (const auto &row : readmeTable("| category | bit | channels |")) readme.emplace_back(row.at(0), row.at(1));
    char bit[16];
    for (const readings::Category &c : readings::categories()) {
        // The README has to write bits as "%#x" prints them, in lower case with 0x, since the
        // cells are compared as text. The channels column is not compared.
        std::snprintf(bit, sizeof bit, "%#x", unsigned(c.bit));
        table.emplace_back(std::string(c.name), bit);
    }
    EXPECT_EQ(readme, table);
}

TEST(Vocabulary, TheReadmeUnitTablesAreTheTables) {
    std::vector<std::pair<std::string, std::string>> readme, table;
    for (const auto &row : readmeTable("| base unit | label |")) {
        const std::vector<std::string> label = quoted(row.at(1));
        // A cell holds either one label in backticks or the text "(none)", which becomes the empty
        // label that the table is compared with.
        EXPECT_TRUE(label.size() == 1 || row.at(1) == "(none)") << row.at(1);
        readme.emplace_back(row.at(0), label.empty() ? "" : label[0]);
    }
    for (const readings::BaseUnit &b : readings::baseUnits()) table.emplace_back(std::string(b.name), std::string(b.label));
    EXPECT_EQ(readme, table);

    const auto scales = readmeTable("| scale labels | labels |");
    // The rows are read by position below, so a different count must stop the test before the
    // indexing. Their order is prefixes, data labels, conversion-only data labels, whole labels.
    ASSERT_EQ(scales.size(), 4u);
    EXPECT_EQ(quoted(scales[0].at(1)), labelsOf(readings::unitPrefixes()));
    EXPECT_EQ(quoted(scales[1].at(1)), labelsOf(readings::dataLabels()));
    EXPECT_EQ(quoted(scales[2].at(1)), labelsOf(readings::dataLabels(), true));
    EXPECT_EQ(quoted(scales[3].at(1)), labelsOf(readings::wholeLabels()));
}

// ---- Selection ---------------------------------------------------------------------------

class Selection : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // The channels differ in group, subgroup, unit, format and category bits, so each filter
        // has something to leave out. "nothing" and "count" both show "-" as their unit, but only
        // "count" has the unit word Plain.
        publish("Sim", 0x70, {
            {.group = "Box", .subgroup = "None", .unit = NoUnit, .channels = {{1, type(1, 1, 0x2), "nothing"}}},
            {.group = "Box", .subgroup = "Plain", .unit = Plain, .channels = {{2, type(1, 1, 0x2), "count"}}},
            {.group = "Box", .subgroup = "Time", .unit = Milliseconds, .channels = {{3, type(2, 2, 0x1), "busy"}}},
            {.group = "Net", .subgroup = "eth9", .unit = Bytes, .channels = {{4, type(1, 1, 0x4), "rx"}}},
            {.group = "Sensors", .subgroup = "Temperature", .unit = MilliCelsius, .level = true,
             .channels = {{5, type(1, 1, 0x80), "core"}}},
            {.group = "Box", .subgroup = "Mem", .unit = KiB, .channels = {{6, type(1, 1, 0x2), "used"}}},
        });
    }
    std::vector<std::string> names(const readings::Selection &s) {
        readings::Selected selected = readings::selectChannels(s);
        EXPECT_TRUE(selected.channels) << (selected.failure ? selected.failure : "");
        std::vector<std::string> out;
        // An empty list is also a valid result, so the failed check above is what tells a failure
        // from a selection that matches nothing.
        if (!selected.channels) return out;
        for (const readings::Channel &c : readings::Table(selected.channels.get())) out.push_back(c.identity.name);
        // Sorting frees the expected lists from the order in which channels are returned; they
        // must be written alphabetically.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(Selection, OneRuleForEveryFilter) {
    // Filters combine with "and", while category bits combine with "or": 0x84 takes 0x80 (core)
    // and 0x4 (rx). A mask of 0 selects nothing, unlike a mask left unset. Unit labels are
    // compared without conversion, so "s" does not find the channel in "ms".
    const struct {
        readings::Selection selection;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"busy", "core", "count", "nothing", "rx", "used"}},
        {{.unitLabel = "-"}, {"count", "nothing"}},
        {{.group = "Box", .unitLabel = "-"}, {"count", "nothing"}},
        {{.categories = 0x2, .unitLabel = "-"}, {"count", "nothing"}},
        {{.unitLabel = "ms"}, {"busy"}},
        {{.unitLabel = "KiB"}, {"used"}},
        {{.unitLabel = "B"}, {"rx"}},
        {{.unitLabel = "mC"}, {"core"}},
        {{.unitLabel = "s"}, {}},
        {{.categories = 0x80}, {"core"}},
        {{.categories = 0x84}, {"core", "rx"}},
        {{.categories = 0}, {}},
        {{.format = KorvaneFormatState}, {"busy"}},
        {{.group = "Box", .format = KorvaneFormatSimple}, {"count", "nothing", "used"}},
        {{.subgroup = "eth9"}, {"rx"}},
        {{.unit = Plain}, {"count"}},
        {{.group = "Net", .unit = Bytes}, {"rx"}},
        {{.group = "Box", .unit = Bytes}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(names(c.selection), c.expected);
}

// The process table's channels are unbounded in number: only a selection that names their
// group keeps them (and has the host drivers publish the table).
TEST_F(Selection, ProcessesOnlyWhenTheirGroupIsNamed) {
    publish("Procs", 0x71, {{.group = "Processes", .subgroup = "cpu time", .unit = Milliseconds,
                             .channels = {{7 << 4, type(4, 1, 0x1), "7 worker"}}}});
    // The worker channel also has category 0x1, the array format and the subgroup "cpu time", yet
    // none of those filters brings it in without the group. With the group named, the other
    // filters narrow the selection as usual.
    const struct {
        readings::Selection selection;
        std::vector<std::string> expected;
    } cases[] = {
        {{}, {"busy", "core", "count", "nothing", "rx", "used"}},
        {{.categories = 0x1}, {"busy"}},
        {{.format = KorvaneFormatArray}, {}},
        {{.group = "Processes"}, {"7 worker"}},
        {{.group = "Processes", .subgroup = "cpu time"}, {"7 worker"}},
        {{.group = "Processes", .categories = 0x1}, {"7 worker"}},
        {{.group = "Processes", .unitLabel = "ms"}, {"7 worker"}},
        {{.subgroup = "cpu time"}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(names(c.selection), c.expected);
    // Naming the group has the host drivers publish their table, so the setting goes back to 0 for
    // tests that run later in the same process.
    QelProviderSetHostProcessTable(0);
}

TEST_F(Selection, AFailureSaysWhat) {
    readings::Selection s;
    // The bytes 0xff and 0xfe occur nowhere in UTF-8, so the selection must fail with no channels,
    // a text and a status together.
    s.group = std::string("\xff\xfe");
    readings::Selected selected = readings::selectChannels(s);
    EXPECT_FALSE(selected.channels);
    EXPECT_STREQ(selected.failure, "group and subgroup names must be UTF-8 text");
    EXPECT_EQ(selected.status, KorvaneStatusBadArgument);
}

}  // namespace
