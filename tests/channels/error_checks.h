// Checks of the error objects the channel functions store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"

namespace channels_test {

inline std::string reasonOf(VylErrorRef error) {
    korvane::Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    const char *text = reason ? VylStringGetCStringPtr(reason.get(), kVylStringEncodingUTF8) : nullptr;
    return text ? text : "";
}

// Takes the error out of its location and checks its code and reason.
inline void expectError(VylErrorRef &error, int64_t code, const char *reason) {
    korvane::Ref<VylErrorRef> held(error);
    error = nullptr;
    ASSERT_NE(held.get(), nullptr);
    EXPECT_EQ(VylErrorGetCode(held.get()), code);
    EXPECT_EQ(reasonOf(held.get()), reason);
}

}  // namespace channels_test
