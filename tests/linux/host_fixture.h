// The host drivers installed over a private copy of the fixture tree, read through the raw hub
// protocol: what the tests of platform/linux share.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "linux/host_driver.h"
#include "qel/QelHost.h"
#include "qel/QelProvider.h"
#include "support/leak_check.h"
#include "support/text.h"

namespace linux_test {

namespace fs = std::filesystem;

// Stands for "not a number". Cast to uint64_t, as readLegends does for a channel without an info
// dictionary, it becomes 2^63 rather than 0, so a missing unit can't pass for a unit of 0.
constexpr int64_t NoValue = INT64_MIN;

using korvane_test::text;

// The type is tested before the cast, so a value of another type leaves v at NoValue instead of
// being read as a number.
inline int64_t number(const void *value) {
    int64_t v = NoValue;
    if (VylGetTypeID(value) == kVylTypeIDNumber) VylNumberGetValue(static_cast<VylNumberRef>(value), kVylNumberSInt64Type, &v);
    return v;
}

// One channel of a legend, flattened together with its driver and group. readLegends fills it by
// position, so the order of the fields must match the initializer there. driver, id and type are
// the three words subscribe sends; driver and id are also the key of a run in update.
struct Channel {
    uint64_t driver, id, type, unit;
    std::string group, subgroup, name;
    bool level;
    std::vector<std::pair<uint64_t, std::string>> stateNames{};  // the group's "KorvaneStateNames"
};

// Drivers installed over a private copy of the fixture tree, read through the raw hub protocol.
class HostFixture : public korvane_test::LeakCheckTest {
protected:
    void SetUp() override {
        QelProviderResetRegistry();
        LeakCheckTest::SetUp();
        // The process ID keeps test processes that run at the same time apart. Tests of one
        // process share the path, so whatever an earlier run left there is removed before the
        // copy.
        root_ = fs::temp_directory_path() / ("korvane-host-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::copy(fs::path(KORVANE_TEST_DATA) / "host", root_, fs::copy_options::recursive);
        ASSERT_EQ(QelProviderInstallHub(), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHubLatency(), kQelReturnSuccess);
        ASSERT_EQ(QelProviderInstallHostDrivers(root_.c_str()), kQelReturnSuccess);
        readLegends();
    }
    // Runs even when an ASSERT in SetUp failed. The hub connection is closed while the drivers are
    // still installed, and the base class comes last, once the registry has been reset.
    void TearDown() override {
        closeHub();
        QelProviderRemoveHostDrivers();
        QelProviderResetRegistry();
        fs::remove_all(root_);
        LeakCheckTest::TearDown();
    }

    // The path is relative, without a leading slash: an absolute one would replace root_ and land
    // outside the copy. Directories aren't created, so a test makes new ones first.
    void write(const std::string &path, const std::string &content) {
        std::ofstream out(root_ / path, std::ios::trunc);
        out << content;
    }

    // {"QelPropertyMatch": {"KorvaneLegendPublic": true}}, which the search consumes.
    static VylDictionaryRef publicMatching() {
        const void *innerKeys[] = {VYLSTR(kQelLegendPublicKey)};
        const void *innerValues[] = {kVylBooleanTrue};
        VylDictionaryRef inner = VylDictionaryCreate(nullptr, innerKeys, innerValues, 1);
        const void *keys[] = {kQelPropertyMatchKey};
        const void *values[] = {inner};
        VylDictionaryRef matching = VylDictionaryCreate(nullptr, keys, values, 1);
        VylRelease(inner);
        return matching;
    }

    // Reads every public legend again (a search: the drivers look at their sources first).
    void reread() {
        // readLegends only adds: without the clearing, channels would be listed twice and a driver
        // that left would keep its entry. References returned by find don't survive this.
        entries_.clear();
        channels_.clear();
        readLegends();
    }

    void readLegends() {
        QelIteratorRef it = 0;
        ASSERT_EQ(QelServiceGetMatchingServices(kQelMainPortDefault, publicMatching(), &it), kQelReturnSuccess);
        while (QelObjectRef entry = QelIteratorNext(it)) {
            QelName name;
            uint64_t id = 0;
            QelRegistryEntryGetName(entry, name);
            QelRegistryEntryGetRegistryEntryID(entry, &id);
            entries_[name] = id;
            // This reference is ours and is released after the loops. The groups, channels and
            // names below are reached through the legend, so a Channel keeps strings of its own.
            auto legend = static_cast<VylArrayRef>(QelRegistryEntryCreateVylProperty(entry, VYLSTR(kQelLegendKey), nullptr, 0));
            for (VylIndex g = 0; g < VylArrayGetCount(legend); ++g) {
                auto group = static_cast<VylDictionaryRef>(VylArrayGetValueAtIndex(legend, g));
                auto info = static_cast<VylDictionaryRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendChannelInfoKey)));
                auto channels = static_cast<VylArrayRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendChannelsKey)));
                for (VylIndex c = 0; c < VylArrayGetCount(channels); ++c) {
                    auto ch = static_cast<VylArrayRef>(VylArrayGetValueAtIndex(channels, c));
                    // A channel is an array of ID, type and an optional name. Without a third
                    // element the name is empty, and find must then go by ID. Without info the
                    // channel isn't a level.
                    Channel channel{id,
                                    uint64_t(number(VylArrayGetValueAtIndex(ch, 0))),
                                    uint64_t(number(VylArrayGetValueAtIndex(ch, 1))),
                                    info ? uint64_t(number(VylDictionaryGetValue(info, VYLSTR(kQelLegendChannelUnitKey)))) : uint64_t(NoValue),
                                    text(static_cast<VylStringRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendGroupNameKey)))),
                                    text(static_cast<VylStringRef>(VylDictionaryGetValue(group, VYLSTR(kQelLegendSubGroupNameKey)))),
                                    VylArrayGetCount(ch) > 2 ? text(static_cast<VylStringRef>(VylArrayGetValueAtIndex(ch, 2))) : "",
                                    info && VylEqual(VylDictionaryGetValue(info, VYLSTR(kQelLegendChannelKindKey)), VYLSTR(kQelLegendChannelKindLevel))};
                    auto names = info ? static_cast<VylArrayRef>(VylDictionaryGetValue(info, VYLSTR(kQelLegendStateNamesKey)))
                                      : nullptr;
                    for (VylIndex n = 0; names && n < VylArrayGetCount(names); ++n) {
                        auto pair = static_cast<VylArrayRef>(VylArrayGetValueAtIndex(names, n));
                        channel.stateNames.emplace_back(uint64_t(number(VylArrayGetValueAtIndex(pair, 0))),
                                                        text(static_cast<VylStringRef>(VylArrayGetValueAtIndex(pair, 1))));
                    }
                    channels_.push_back(channel);
                }
            }
            VylRelease(legend);
            QelObjectRelease(entry);
        }
        QelObjectRelease(it);
    }

    // An empty name selects by id, as in find("Idle", "", tagID("cpu0")). The group isn't
    // compared, and the first match in legend order wins. A miss records a failure but returns a
    // zeroed channel, so the test goes on. Copy the result if it must outlive a reread.
    const Channel &find(const std::string &subgroup, const std::string &name, uint64_t id = 0) {
        for (const Channel &c : channels_)
            if (c.subgroup == subgroup && (name.empty() ? c.id == id : c.name == name)) return c;
        ADD_FAILURE() << "no channel " << subgroup << "/" << name;
        static Channel none{};
        return none;
    }

    // Registers interests and maps the buffer.
    void subscribe(const std::vector<Channel> &wanted) {
        // Expects no open connection: connection_ is overwritten, so a test that subscribes again
        // calls closeHub first.
        QelServiceRef hub = QelServiceGetMatchingService(kQelMainPortDefault, QelServiceMatching(kQelHubClassName));
        ASSERT_NE(hub, 0u);
        ASSERT_EQ(QelServiceOpen(hub, QelTaskSelf(), 0, &connection_), kQelReturnSuccess);
        QelObjectRelease(hub);
        ASSERT_EQ(QelConnectCallScalarMethod(connection_, 0, nullptr, 0, nullptr, nullptr), kQelReturnSuccess);
        // Eight bytes of header, then 24 per channel. The count fills the first four and the other
        // four stay zero. Two channels take 56 bytes, the second starting at 32.
        std::vector<uint8_t> list(8 + 24 * wanted.size());
        uint32_t count = uint32_t(wanted.size());
        std::memcpy(list.data(), &count, 4);
        for (size_t i = 0; i < wanted.size(); ++i) {
            uint64_t words[3] = {wanted[i].driver, wanted[i].id, wanted[i].type};
            std::memcpy(list.data() + 8 + 24 * i, words, 24);
        }
        uint32_t outputs = 1;
        // The one scalar returned, token_, serves twice: as the memory type to map and as the
        // argument of each update.
        ASSERT_EQ(QelConnectCallMethod(connection_, 2, nullptr, 0, list.data(), list.size(), &token_, &outputs, nullptr, nullptr),
                  kQelReturnSuccess);
        ASSERT_EQ(QelConnectMapMemory(connection_, uint32_t(token_), QelTaskSelf(), &address_, &size_, kQelMapAnywhere),
                  kQelReturnSuccess);
    }

    // One update: the runs by (driver ID, channel ID), each a vector of elements of 8 words.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<std::vector<int64_t>>> update() {
        // EXPECT rather than ASSERT, which can't return from a function that has a result.
        EXPECT_EQ(QelConnectCallMethod(connection_, 3, &token_, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
                  kQelReturnSuccess);
        std::map<std::pair<uint64_t, uint64_t>, std::vector<std::vector<int64_t>>> runs;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(address_);
        for (uint64_t at = 0; at + 64 <= size_;) {
            uint64_t header[3];
            std::memcpy(header, bytes + at, 24);
            // The element count is in bits 32 to 47 of the third word: 0x0000000300000002 gives 3,
            // a run of 192 bytes. A count of 0 ends the walk, as it would never advance.
            uint64_t n = (header[2] >> 32) & 0xFFFF;
            if (n == 0) break;
            if (header[0] == 0) {  // the hub's padding after the last run
                at += 64 * n;
                continue;
            }
            auto &run = runs[{header[0], header[1]}];
            // The second condition stops at the end of the mapping if the count reaches past it.
            // Elements are kept whole, header words included, so the value the tests read is word
            // 4.
            for (uint64_t e = 0; e < n && at + 64 * (e + 1) <= size_; ++e) {
                std::vector<int64_t> words(8);
                std::memcpy(words.data(), bytes + at + 64 * e, 64);
                run.push_back(words);
            }
            at += 64 * n;
        }
        return runs;
    }

    // Does nothing without a connection, so TearDown can follow a test that closed the hub itself.
    // Unmapping needs the connection and therefore comes before the close.
    void closeHub() {
        if (connection_ == 0) return;
        QelConnectUnmapMemory(connection_, uint32_t(token_), QelTaskSelf(), address_);
        QelServiceClose(connection_);
        connection_ = 0;
    }

    fs::path root_;
    std::map<std::string, uint64_t> entries_;
    // In the order the search and the legends give, with the channels of a group adjacent.
    std::vector<Channel> channels_;
    QelConnectRef connection_ = 0;
    uint64_t token_ = 0, address_ = 0, size_ = 0;
};

}  // namespace linux_test
