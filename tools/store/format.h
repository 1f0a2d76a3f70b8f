// The recording's file format (docs/history-format.md has the byte layout). A directory holds
// files named by the UTC time their recording began ("20270101T223000Z.kvh"); each is a
// header, then records, each with its length and checksum:
//
//   header   "KORVHIST" | version u32 | flags u32 | created (wall ns) u64 | 0 u32 | crc32c u32
//   record   length u32 | crc32c u32 of kind and payload | kind u8 | payload
//
// Kinds: a segment start (its payload the wall time of its first frame, a varint) begins a new
// zstd stream; a chunk holds the bytes the stream gave for the entries since the last chunk,
// flushed so that every chunk ends at an entry. A reader decompresses a segment from its start;
// damage ends the file there (a stream cannot be picked up in its middle), and a segment bounds
// what a seek must decompress. Entries inside the stream: type u8 | varint length | body:
//
//   channel set  the channels every later frame holds, in order (replaces the one before)
//   frame        one sample: its times, the channels' element counts when they changed, and
//                the words that missed their predictions with the misses (frames.h)
//   level summary  (in a tier, before the frame that ends a step) each simple level's lowest,
//                mean and highest value over the step's samples
//
// All integers are little-endian; varints are LEB128.
#pragma once

#include <cstdint>

namespace korvane::store {

inline constexpr char Magic[8] = {'K', 'O', 'R', 'V', 'H', 'I', 'S', 'T'};
inline constexpr uint32_t FormatVersion = 3;  // 1, 2: earlier frame layouts (still read)
inline constexpr size_t HeaderSize = 32;
// Header flags of version 3, each a prediction its frames use (a file without one was written
// before that prediction and is read without it). FamilySums: a family's first channel may be
// the sum of the others. Ratios: a word may step in proportion to a lower word of its element.
// CarriedAcrossSets: a channel set in the middle of a segment keeps what the frames learned of the
// channels that stay (else every channel begins again).
inline constexpr uint32_t FamilySums = 1, Ratios = 2, CarriedAcrossSets = 4;
inline constexpr size_t RecordHeaderSize = 9;  // length, checksum, kind
inline constexpr uint32_t LongestRecord = 64u << 20;
inline constexpr const char *FileSuffix = ".kvh";

enum RecordKind : uint8_t { SegmentStart = 1, Chunk = 2 };
enum EntryType : uint8_t { ChannelSetEntry = 1, FrameEntry = 2, LevelSummaryEntry = 3 };

inline constexpr size_t ElementSize = 64;
inline constexpr size_t ElementWords = ElementSize / 8;

// Frames per segment: a seek decompresses at most this many (10 minutes at 1 s).
inline constexpr uint32_t FramesPerSegment = 600;

}  // namespace korvane::store
