// Test helpers that drive one host driver directly over a private copy of a fixture tree:
// describe it, read its legend back, update it and read a channel's value.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "linux/host_driver.h"
#include "support/leak_check.h"
#include "support/text.h"

namespace linux_test {

namespace fs = std::filesystem;

struct Described {
    std::string group, subgroup, name;
    uint64_t id = 0, type = 0, unit = 0;
    bool level = false;
};

// The text of a value the legend holds as a string.
inline std::string vylText(const void *s) { return korvane_test::text(static_cast<VylStringRef>(s)); }

inline int64_t vylNumber(const void *value) {
    int64_t v = INT64_MIN;
    if (value && VylGetTypeID(value) == kVylTypeIDNumber)
        VylNumberGetValue(static_cast<VylNumberRef>(value), kVylNumberSInt64Type, &v);
    return v;
}

// The text of a file below tests/linux/data.
inline std::string fixtureText(const std::string &path) {
    std::ifstream in(std::string(KORVANE_TEST_DATA) + "/" + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

// One channel's value from a driver's last update; false when it reports none.
inline bool filled(qel_linux::HostDriver &driver, uint64_t id, uint64_t type, int64_t &value) {
    uint8_t element[64] = {};
    if (!driver.fill(id, type, element, 1)) return false;
    std::memcpy(&value, element + 32, 8);
    return true;
}

// The channels of a legend, in order.
inline std::vector<Described> channelsOf(const qel_linux::Legend &legend) {
    std::vector<Described> out;
    VylArrayRef array = legend.create();
    for (VylIndex g = 0; array && g < VylArrayGetCount(array); ++g) {
        auto group = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(array, g));
        auto info = static_cast<VylDictionaryRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendChannelInfoKey)));
        auto channels = static_cast<VylArrayRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendChannelsKey)));
        for (VylIndex c = 0; c < VylArrayGetCount(channels); ++c) {
            auto ch = static_cast<VylArrayRef>(VylArrayGetValueAtIndex(channels, c));
            Described d;
            d.group = vylText(VylDictionaryGetValue(group, VYLSTR(kQelLegendGroupNameKey)));
            d.subgroup = vylText(VylDictionaryGetValue(group, VYLSTR(kQelLegendSubGroupNameKey)));
            d.id = uint64_t(vylNumber(VylArrayGetValueAtIndex(ch, 0)));
            d.type = uint64_t(vylNumber(VylArrayGetValueAtIndex(ch, 1)));
            if (VylArrayGetCount(ch) > 2) d.name = vylText(VylArrayGetValueAtIndex(ch, 2));
            if (info) {
                d.unit = uint64_t(vylNumber(VylDictionaryGetValue(info, VYLSTR(kQelLegendChannelUnitKey))));
                d.level = vylText(VylDictionaryGetValue(info, VYLSTR(kQelLegendChannelKindKey))) == kQelLegendChannelKindLevel;
            }
            out.push_back(d);
        }
    }
    if (array) VylRelease(array);
    return out;
}

// One driver over a private copy of tests/linux/data/<tree>, so tests may change its files.
class DriverProbe : public korvane_test::LeakCheckTest {
protected:
    using Maker = std::unique_ptr<qel_linux::HostDriver> (*)(const qel_linux::Root &);

    void load(const std::string &tree, Maker make) {
        root_ = fs::temp_directory_path() / ("korvane-probe-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::copy(fs::path(KORVANE_TEST_DATA) / tree, root_, fs::copy_options::recursive);
        qel_linux::setRescanInterval(0);
        driver_ = make(qel_linux::Root(root_.string()));
        describe();
    }
    // The driver over this host's own files; present_ is false where the host has no such source.
    void loadHost(Maker make) {
        driver_ = make(qel_linux::Root());
        describe();
    }
    void TearDown() override {
        driver_.reset();
        qel_linux::setRescanInterval(2'000'000'000);
        if (!root_.empty()) fs::remove_all(root_);
        LeakCheckTest::TearDown();
    }

    void describe() {
        qel_linux::Legend legend;
        present_ = driver_->describe(legend);
        channels_ = channelsOf(legend);
    }
    void write(const std::string &path, const std::string &content) {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path, std::ios::trunc) << content;
    }

    const Described *find(const std::string &name, const std::string &subgroup = "") const {
        for (const Described &c : channels_)
            if (c.name == name && (subgroup.empty() || c.subgroup == subgroup)) return &c;
        return nullptr;
    }
    std::vector<std::string> names(const std::string &subgroup = "") const {
        std::vector<std::string> out;
        for (const Described &c : channels_)
            if (subgroup.empty() || c.subgroup == subgroup) out.push_back(c.name);
        return out;
    }
    // One update, then the named channel's value; INT64_MIN when it reports none.
    int64_t value(const std::string &name, const std::string &subgroup = "") {
        const Described *c = find(name, subgroup);
        if (c == nullptr) {
            ADD_FAILURE() << "no channel " << name;
            return INT64_MIN;
        }
        driver_->beginUpdate();
        return read(*c);
    }
    int64_t read(const Described &c) {
        int64_t v;
        return filled(*driver_, c.id, c.type, v) ? v : INT64_MIN;
    }
    // The driver's channels are exactly these, in one place, each of one kind, with these
    // values after an update and these units.
    struct Expected {
        const char *name;
        int64_t value;
        uint64_t unit;
    };
    void expectChannels(const char *group, const char *subgroup, bool level, const std::vector<Expected> &cases) {
        ASSERT_EQ(channels_.size(), cases.size());
        for (const Expected &c : cases) {
            const Described *d = find(c.name);
            ASSERT_NE(d, nullptr) << c.name;
            EXPECT_EQ(value(c.name), c.value) << c.name;
            EXPECT_EQ(d->unit, c.unit) << c.name;
            EXPECT_EQ(d->level, level) << c.name;
            EXPECT_EQ(d->group, group);
            EXPECT_EQ(d->subgroup, subgroup);
        }
    }
    // An update, then a new description when the driver asked for one; whether it did.
    // The value words of an array channel with this ID after the last update, the first `size`
    // of them (the padding left out); empty when the driver fills none.
    std::vector<int64_t> arrayValues(uint64_t id, size_t size) {
        for (const Described &c : channels_) {
            if (c.id != id) continue;
            const uint32_t count = uint32_t((c.type >> 32) & 0xFFFF);
            std::vector<uint8_t> elements(64 * count);
            if (!driver_->fill(c.id, c.type, elements.data(), count)) return {};
            std::vector<int64_t> values;
            for (uint32_t i = 0; i < 4 * count; ++i) {
                int64_t v;
                std::memcpy(&v, elements.data() + 64 * (i / 4) + 32 + 8 * (i % 4), 8);
                values.push_back(v);
            }
            values.resize(size);
            return values;
        }
        ADD_FAILURE() << "no channel " << id;
        return {};
    }

    bool updateAndReshape() {
        driver_->beginUpdate();
        if (!driver_->reshapeWanted()) return false;
        describe();
        return true;
    }

    fs::path root_;
    std::unique_ptr<qel_linux::HostDriver> driver_;
    std::vector<Described> channels_;
    bool present_ = false;
};

}  // namespace linux_test
