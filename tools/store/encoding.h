// The store's building blocks: LEB128 varints, zigzag signs, CRC-32C, and property values
// (strings, numbers, booleans, byte buffers, arrays, dictionaries) as bytes and back, for the
// channel descriptions a recording keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vyl/Vyl.h"

namespace korvane::store {

void putVarint(std::string &out, uint64_t value);
// Reads one varint from the front of `in` and drops it; false (in unchanged) when `in` ends
// first or the varint runs past 64 bits.
bool getVarint(std::string_view &in, uint64_t &value);

inline uint64_t zigzag(int64_t v) noexcept { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
inline int64_t unzigzag(uint64_t v) noexcept { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// A varint length, then the bytes.
void putBytes(std::string &out, std::string_view bytes);
bool getBytes(std::string_view &in, std::string_view &bytes);

void putFixed32(std::string &out, uint32_t value);  // little-endian
uint32_t getFixed32(const char *at) noexcept;
void putFixed64(std::string &out, uint64_t value);
uint64_t getFixed64(const char *at) noexcept;

// CRC-32C (Castagnoli), as iSCSI and ext4 use it.
uint32_t crc32c(const void *data, size_t length, uint32_t crc = 0) noexcept;

// Appends a property value; false for a kind it cannot hold (and `out` as it was).
bool putValue(std::string &out, VylTypeRef value);
void putEmptyDictionary(std::string &out);
// A new reference to the value at the front of `in` (which it drops), or null when the bytes do
// not hold one (truncated, an unknown tag, nested deeper than 16, a string that is not UTF-8).
VylTypeRef takeValue(std::string_view &in);

}  // namespace korvane::store
