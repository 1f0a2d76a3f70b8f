// Counters and levels: what the group's channel information says about its channels.
#include <gtest/gtest.h>

#include "channels/channels.h"
#include "support/leak_check.h"

using namespace korvane;

namespace {

// Checks when KorvaneChannelIsLevel says yes: the kind must be exactly the text "Level", either
// under KorvaneChannelKind in a record's nested channel information or directly under Kind in a
// processed record. recordWithKind builds the nested form with the library's own constructors, and
// the tests hand the result to the predicate.
class ChannelKindTest : public korvane_test::LeakCheckTest {};

// A record whose channel information holds `kind` under "KorvaneChannelKind" (nothing for null).
Ref<VylMutableDictionaryRef> recordWithKind(VylTypeRef kind, bool withInfo = true) {
    // The Ref holders give up the legend and the information on return, so the record has to keep
    // both alive itself.
    Ref<VylMutableArrayRef> legend(_createLegendChannel(1, 1, nullptr, nullptr));
    Ref<VylMutableDictionaryRef> info(VylDictionaryCreateMutable(nullptr, 0));
    if (kind) VylDictionarySetValue(info.get(), key::KorvaneChannelKind, kind);
    return Ref<VylMutableDictionaryRef>(_createChannel(7, VYLSTR("drv <id 0x7>"), legend.get(), nullptr, nullptr,
                                                       withInfo ? info.get() : nullptr, nullptr));
}

TEST_F(ChannelKindTest, OnlyTheTextLevelMakesALevel) {
    // The table below stores bare pointers, so this holder must outlive the loop that uses them.
    Ref<VylNumberRef> number(createInt64(1));
    const struct {
        const char *what;
        VylTypeRef kind;
        bool level;
    } cases[] = {
        {"Level", VYLSTR("Level"), true},
        {"Counter", VYLSTR("Counter"), false},
        {"absent", nullptr, false},
        {"lower case", VYLSTR("level"), false},
        {"a number", number.get(), false},
        {"empty text", VYLSTR(""), false},
    };
    for (const auto &c : cases) {
        Ref<VylMutableDictionaryRef> record = recordWithKind(c.kind);
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(KorvaneChannelIsLevel(record.get()), c.level) << c.what;
    }
}

TEST_F(ChannelKindTest, NullRecordsWithoutInformationAndOtherValuesAreNoLevels) {
    EXPECT_FALSE(KorvaneChannelIsLevel(nullptr));
    Ref<VylMutableDictionaryRef> bare = recordWithKind(nullptr, false);
    EXPECT_FALSE(KorvaneChannelIsLevel(bare.get()));
    // A text passed as a dictionary: the predicate has to check the object's type before it looks
    // anything up.
    EXPECT_FALSE(KorvaneChannelIsLevel(reinterpret_cast<VylDictionaryRef>(VYLSTR("Level"))));
}

TEST_F(ChannelKindTest, AProcessedRecordSaysKindLevel) {
    // No channel information here. Replacing "Level" with "Counter" must change the answer at
    // once.
    Ref<VylMutableDictionaryRef> processed(VylDictionaryCreateMutable(nullptr, 0));
    EXPECT_FALSE(KorvaneChannelIsLevel(processed.get()));
    VylDictionarySetValue(processed.get(), key::Kind, VYLSTR("Level"));
    EXPECT_TRUE(KorvaneChannelIsLevel(processed.get()));
    VylDictionarySetValue(processed.get(), key::Kind, VYLSTR("Counter"));
    EXPECT_FALSE(KorvaneChannelIsLevel(processed.get()));
}

}  // namespace
