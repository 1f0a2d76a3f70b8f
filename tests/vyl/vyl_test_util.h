// Helpers shared by the runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/leak_check.h"
#include "support/text.h"
#include "vyl/Vyl.h"

namespace vyl_test {

using vyl::Ref;

// Named constant strings like the keys of a channel record.
namespace key {
// Gives the tests constant keys, short makers for strings and numbers, and ways to read a string
// back as std::string. What the makers return belongs to the caller, who releases it or puts it in
// a Ref; text() leaves its string alone, while take() releases it.
VYL_CONSTANT_STRING(DriverID, "DriverID")
VYL_CONSTANT_STRING(DriverName, "DriverName")
VYL_CONSTANT_STRING(ChannelName, "ChannelName")
VYL_CONSTANT_STRING(UnitLabel, "UnitLabel")
VYL_CONSTANT_STRING(Format, "Format")
VYL_CONSTANT_STRING(Unit, "Unit")
VYL_CONSTANT_STRING(RawElements, "RawElements")
VYL_CONSTANT_STRING(StateName, "StateName")
VYL_CONSTANT_STRING(BucketHits, "BucketHits")
}  // namespace key

using korvane_test::text;

// The text of a new string, released here.
inline std::string take(VylStringRef s) {
    std::string out = text(s);
    if (s) VylRelease(s);
    return out;
}

inline VylStringRef str(const char *s) { return VylStringCreateWithCString(nullptr, s, kVylStringEncodingUTF8); }

inline VylNumberRef i64(int64_t v) { return VylNumberCreate(nullptr, kVylNumberSInt64Type, &v); }
inline VylNumberRef i32(int32_t v) { return VylNumberCreate(nullptr, kVylNumberSInt32Type, &v); }
inline VylNumberRef f64(double v) { return VylNumberCreate(nullptr, kVylNumberDoubleType, &v); }

}  // namespace vyl_test
