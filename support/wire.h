// Test builders over the wire format: channel type words and unit words as the tests write them.
#pragma once

#include <cstdint>

#include "qel/QelWire.h"

namespace korvane_test {

// A channel type word: report format, element count and (optionally) the category mask.
constexpr uint64_t typeWord(uint8_t format, uint16_t count, uint16_t categories = 0) noexcept {
    return QelTypeWord(format, categories, count);
}

// A unit word from a base unit and a scale.
constexpr uint64_t unitWord(uint8_t base, uint64_t scale = 0) noexcept { return QelUnitWord(base, scale); }

}  // namespace korvane_test
