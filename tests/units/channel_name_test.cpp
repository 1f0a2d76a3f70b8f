// Printable ID text and channel names.
#include "units_test_support.h"

using namespace units_test;
using korvane::copyPrintableIDString;

namespace {

// Checks how a channel gets its name. An entry stored in the record is returned first, then a
// string in the legend, then the channel ID read as text, and what is found is stored so that
// later calls return the same object. The text of an ID is tested on its own before the records
// that fall back on it. Where there is no name, nothing is stored.
class ChannelNameTest : public korvane_test::LeakCheckTest {};

struct IDCase {
    uint64_t id;
    const char *text;  // null: no text
};

// Bytes are read from the highest down and zero bytes are dropped, so 0x43505500 gives 43 50 55,
// the text CPU. The accepted range is 0x20 to 0x7E inclusive, and one byte outside it refuses the
// whole ID: 0x43095500 gives no text although C and U would print.
const IDCase IDCases[] = {
    {0x0000000043505500ull, "CPU"},
    {0x4300500055000000ull, "CPU"},        // inner zero bytes are skipped too
    {0x2020202020202020ull, "        "},
    {0x7E7E7E7E7E7E7E7Eull, "~~~~~~~~"},
    {0x41ull, "A"},
    {0x4100000000000000ull, "A"},
    {0x0000000000000000ull, nullptr},
    {0x0000000043095500ull, nullptr},      // a tab is not printable
    {0x0900000000000000ull, nullptr},
    {0x000000004350557Full, nullptr},      // DEL
    {0x4350551Full, nullptr},
    {0x43505580ull, nullptr},              // bytes of 0x80 and above are never printable
    {0xFF00000000000041ull, nullptr},
    {0x8000000000000000ull, nullptr},      // NoValue
};

TEST_F(ChannelNameTest, PrintableIDText) {
    for (const IDCase &c : IDCases) {
        Ref<VylStringRef> s(copyPrintableIDString(c.id));
        if (c.text)
            EXPECT_EQ(text(s.get()), c.text) << std::hex << c.id;
        else
            EXPECT_FALSE(s) << std::hex << c.id << " gave " << text(s.get());
    }
}

TEST_F(ChannelNameTest, PrintableIDSweep) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        Ref<VylStringRef> s(copyPrintableIDString(0x43505500));
        if (fired())
            EXPECT_FALSE(s);
        else
            EXPECT_EQ(text(s.get()), "CPU");
    });
}

TEST_F(ChannelNameTest, LegendNameIsCachedAsTheSameObject) {
    auto record = makeRecord({.channelID = 0x43505500, .channelName = "Busy"});
    // Slot 2 of the legend is the name. Pointers are compared below, because an equal copy would
    // pass a text check.
    const void *legendName = korvane::_getChDetail(record.get(), 2);
    VylStringRef name = KorvaneChannelGetChannelName(record.get());
    EXPECT_EQ(text(name), "Busy");
    EXPECT_EQ(name, legendName);
    EXPECT_EQ(VylDictionaryGetValue(record.get(), korvane::key::ChannelName), legendName);
}

TEST_F(ChannelNameTest, NameFromTheChannelIDIsCached) {
    auto record = makeRecord({.channelID = 0x43505500});
    VylStringRef name = KorvaneChannelGetChannelName(record.get());
    EXPECT_EQ(text(name), "CPU");
    EXPECT_EQ(VylDictionaryGetValue(record.get(), korvane::key::ChannelName), name);
    EXPECT_EQ(KorvaneChannelGetChannelName(record.get()), name);
}

TEST_F(ChannelNameTest, NoNameAndNothingCached) {
    // 0x4309 is C followed by a tab and 0x4381 is C followed by a byte above 0x7E; neither is cut
    // down to C.
    for (int64_t id : {int64_t{0}, int64_t{0x4309}, int64_t{0x4381}}) {
        auto record = makeRecord({.channelID = id});
        EXPECT_EQ(KorvaneChannelGetChannelName(record.get()), nullptr) << id;
        EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::ChannelName));
    }
    // A record without a legend channel has no readable ID (NoValue's top byte is 0x80).
    auto record = makeRecord({.channelID = 0x41});
    VylDictionaryRemoveValue(record.get(), korvane::key::LegendChannel);
    EXPECT_EQ(KorvaneChannelGetChannelName(record.get()), nullptr);
    EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::ChannelName));
    EXPECT_EQ(KorvaneChannelGetChannelName(nullptr), nullptr);
}

TEST_F(ChannelNameTest, ALegendNameThatIsNotAStringIsIgnored) {
    Ref<VylNumberRef> seven(korvane::createInt64(7));
    Ref<VylNumberRef> id(korvane::createInt64(0x41));
    Ref<VylNumberRef> type(korvane::createInt64(0));
    // The legend is made by hand in the order ID, type, name, because makeRecord can put only a
    // string or nothing in the name slot.
    const void *values[] = {id.get(), type.get(), seven.get()};
    Ref<VylArrayRef> legend(VylArrayCreate(nullptr, values, 3));
    Ref<VylMutableDictionaryRef> record(
        korvane::_createChannel(1, VYLSTR("D"), legend.get(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(record);
    EXPECT_EQ(text(KorvaneChannelGetChannelName(record.get())), "A");
}

TEST_F(ChannelNameTest, ACachedValueIsReturnedWhateverItIs) {
    auto record = makeRecord({.channelName = "Busy"});
    Ref<VylNumberRef> five(korvane::createInt64(5));
    VylDictionarySetValue(record.get(), korvane::key::ChannelName, five.get());
    // The stored entry wins over Busy and its kind is not checked, so the pointer is compared as
    // it is and not read as a string.
    EXPECT_EQ(static_cast<const void *>(KorvaneChannelGetChannelName(record.get())), five.get());
}

TEST_F(ChannelNameTest, NameSweep) {
    korvane_test::sweepAllocationFailures([](auto fired) {
        auto record = makeRecord({.channelID = 0x43505500});
        VylStringRef name = record ? KorvaneChannelGetChannelName(record.get()) : nullptr;
        // Read after both calls so that a failure in either one counts.
        const bool failed = fired();
        if (!record) return;
        if (name) {
            EXPECT_EQ(text(name), "CPU");
            EXPECT_EQ(VylDictionaryGetValue(record.get(), korvane::key::ChannelName), name);
        } else {
            // Null is accepted only after a failed allocation, and then nothing may be left in the
            // cache.
            EXPECT_TRUE(failed);
            EXPECT_FALSE(VylDictionaryContainsKey(record.get(), korvane::key::ChannelName));
        }
    });
}

}  // namespace
