/*
 * Turns a directory of recording files back into frames through three layers: next() asks
 * nextEntry() for an entry, nextEntry() takes it from the decoded bytes, and readChunk() refills
 * those from the mapped file. A file's end, clean or damaged, is told by its ended flag, on which
 * nextEntry() opens the following file. Entries have to be taken in order, since a channel set
 * prepares the codec for the frames after it and a frame builds on the one before. seek() only
 * picks the file and drops what was decoded; the calls of next() after it do the searching.
 */
#include "store/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "store/encoding.h"
#include "store/format.h"
#include "store/writer.h"

namespace korvane::store {

// One file, mapped, with its zstd stream.
struct Reader::File {
    std::string path;
    const char *data = nullptr;
    size_t size = 0;
    size_t at = 0;  // the next record
    ZSTD_DCtx *stream = ZSTD_createDCtx();
    bool inSegment = false;
    bool ended = false;
    ~File() {
        // The data stays null when the file could not be mapped, and then there is nothing to
        // unmap.
        if (data != nullptr) ::munmap(const_cast<char *>(data), size);
        ZSTD_freeDCtx(stream);
    }
};

namespace {

// The header's wall time, or false when the bytes are no header of a version this reader reads.
bool readHeader(const char *data, size_t size, int64_t &created, uint32_t &version, uint32_t &flags) {
    if (size < HeaderSize || std::memcmp(data, Magic, sizeof Magic) != 0) return false;
    // The last four bytes of the header hold the checksum of those before them, so the fields are
    // taken out only once it matches.
    if (crc32c(data, HeaderSize - 4) != getFixed32(data + HeaderSize - 4)) return false;
    version = getFixed32(data + 8);
    flags = getFixed32(data + 12);
    created = int64_t(getFixed64(data + 16));
    return version >= 1 && version <= FormatVersion;
}

}  // namespace

Reader::Reader(std::string dir) : dir_(std::move(dir)) {
    for (const std::string &path : recordingFiles(dir_)) {
        // Only the header is read here; a file without a good one is named once and left out.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char header[HeaderSize];
        const ssize_t n = fd >= 0 ? ::pread(fd, header, sizeof header, 0) : -1;
        if (fd >= 0) ::close(fd);
        int64_t created = 0;
        uint32_t version = 0, flags = 0;
        if (n == ssize_t(HeaderSize) && readHeader(header, HeaderSize, created, version, flags)) {
            // These four vectors run in parallel: fileIndex_ picks the path, start, version and
            // flags of one file, so they must grow together.
            files_.push_back(path);
            fileStarts_.push_back(created);
            fileVersions_.push_back(version);
            fileFlags_.push_back(flags);
        } else if (n >= 0 && n < ssize_t(HeaderSize) &&
                   std::memcmp(header, Magic, std::min(size_t(n), sizeof Magic)) == 0) {
            // A file of 5 bytes that agree with the magic as far as both go is reported at offset
            // 5; an empty file comes here too, at offset 0.
            problems_.push_back(path + ": damaged at offset " + std::to_string(n) + " (cut in its header); nothing read");
        } else if (n == ssize_t(HeaderSize) && std::memcmp(header, Magic, sizeof Magic) == 0 && getFixed32(header + 8) > FormatVersion &&
                   crc32c(header, HeaderSize - 4) == getFixed32(header + HeaderSize - 4)) {
            problems_.push_back(path + ": written by a later version (format " + std::to_string(getFixed32(header + 8)) +
                                "); not read");
        } else {
            problems_.push_back(path + ": damaged at offset 0 (no recording header); nothing read");
        }
    }
}

// Defined here because the unique_ptr needs the whole of File to delete it, and the header only
// declares it.
Reader::~Reader() = default;

// Needs an open file_. It only marks the file as ended; moving on to the next file is left to
// nextEntry(), so callers return or continue right after it.
void Reader::damaged(uint64_t offset, const char *why) {
    problems_.push_back(file_->path + ": damaged at offset " + std::to_string(offset) + " (" + why + "); read up to there");
    file_->ended = true;
}

// False only when the index is past the last file. A file that cannot be opened or mapped still
// gives true.
bool Reader::openFile(size_t index) {
    file_.reset();
    if (index >= files_.size()) return false;
    auto file = std::make_unique<File>();
    file->path = files_[index];
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < off_t(HeaderSize) || file->stream == nullptr) {
        if (fd >= 0) ::close(fd);
        problems_.push_back(file->path + ": cannot be read: " + std::strerror(errno));
        // Installed as already ended, so that nextEntry() steps on to the next file instead of
        // taking this one for the end of the recording.
        file_ = std::move(file);
        file_->ended = true;
        return true;
    }
    // The mapping outlives the descriptor, which can be closed at once; File unmaps it.
    void *map = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        problems_.push_back(file->path + ": cannot be read: " + std::strerror(errno));
        file_ = std::move(file);
        file_->ended = true;
        return true;
    }
    file->data = static_cast<const char *>(map);
    file->size = size_t(st.st_size);
    file->at = HeaderSize;
    file_ = std::move(file);
    // A seek: start at the last segment that begins at or before the time asked.
    if (from_ != INT64_MIN) {
        // Walks the record headers without decompressing. With segments begun at 10, 20 and 30 and
        // 25 asked for, best ends at the one of 20, and next() drops its frames before 25. If no
        // segment qualifies, reading starts right after the file's header. A bad length just ends
        // the walk, as readChunk() reports damage when it gets there.
        size_t at = HeaderSize, best = HeaderSize;
        while (at + RecordHeaderSize <= file_->size) {
            const uint32_t length = getFixed32(file_->data + at);
            if (length > LongestRecord || at + RecordHeaderSize + length > file_->size) break;
            if (uint8_t(file_->data[at + 8]) == SegmentStart) {
                std::string_view payload(file_->data + at + RecordHeaderSize, length);
                uint64_t wall;
                if (!getVarint(payload, wall)) break;
                if (int64_t(wall) > from_) break;
                best = at;
            }
            at += RecordHeaderSize + length;
        }
        file_->at = best;
    }
    return true;
}

// Appends the output of one chunk to decoded_, passing over segment starts on the way. Whenever it
// returns false the file has ended.
bool Reader::readChunk() {
    File &f = *file_;
    while (!f.ended) {
        // Only a file that stops exactly between two records ends cleanly; leftover bytes too few
        // for a header are a cut.
        if (f.at == f.size) {
            f.ended = true;
            return false;
        }
        if (f.at + RecordHeaderSize > f.size) {
            damaged(f.at, "cut in a record's header");
            return false;
        }
        const uint32_t length = getFixed32(f.data + f.at);
        const uint32_t crc = getFixed32(f.data + f.at + 4);
        const uint8_t kind = uint8_t(f.data[f.at + 8]);
        // Checked before the length is used to reach the payload or to run the checksum over it.
        if (length > LongestRecord) {
            damaged(f.at, "a record's length is out of range");
            return false;
        }
        if (f.at + RecordHeaderSize + length > f.size) {
            damaged(f.at, "cut in a record");
            return false;
        }
        const char *payload = f.data + f.at + RecordHeaderSize;
        // The checksum runs over the kind byte first and then the payload, so a flipped kind is
        // found as well.
        if (crc32c(payload, length, crc32c(&kind, 1)) != crc) {
            damaged(f.at, "a record's checksum does not match");
            return false;
        }
        // Kept because f.at moves past the record before it is decoded, and later damage should
        // name where the record began.
        const size_t recordAt = f.at;
        f.at += RecordHeaderSize + length;
        if (kind == SegmentStart) {
            // Each segment is decompressed on its own, which is what lets a seek start at one. The
            // codec is not reset here but at the channel set that follows, which segmentBegun_
            // tells next().
            ZSTD_DCtx_reset(f.stream, ZSTD_reset_session_and_parameters);
            segmentBegun_ = true;
            f.inSegment = true;
            decoded_.clear();
            decodedAt_ = 0;
            continue;
        }
        if (kind != Chunk) {
            damaged(recordAt, "a record of an unknown kind");
            return false;
        }
        if (!f.inSegment) continue;  // (a chunk before any segment start: nothing to decode it with)
        // Bytes already handed out go first. This moves the buffer's contents, so a body from
        // nextEntry() does not outlive the next chunk.
        decoded_.erase(0, decodedAt_);
        decodedAt_ = 0;
        ZSTD_inBuffer in = {payload, length, 0};
        while (in.pos < in.size) {
            const size_t at = decoded_.size();
            // Grown by a full output block for the decoder to write into, then trimmed to what it
            // really wrote.
            decoded_.resize(at + ZSTD_DStreamOutSize());
            ZSTD_outBuffer out = {decoded_.data() + at, decoded_.size() - at, 0};
            const size_t r = ZSTD_decompressStream(f.stream, &out, &in);
            decoded_.resize(at + out.pos);
            if (ZSTD_isError(r)) {
                damaged(recordAt, "its compressed data does not decode");
                return false;
            }
            // Bounds the memory a small chunk can claim by expanding, checked after each block
            // rather than at the end.
            if (decoded_.size() > LongestRecord * 2u) {
                damaged(recordAt, "it decodes to more than a record may hold");
                return false;
            }
        }
        // A flushed chunk may leave output in the decoder: drain it.
        for (;;) {
            const size_t at = decoded_.size();
            decoded_.resize(at + ZSTD_DStreamOutSize());
            ZSTD_outBuffer out = {decoded_.data() + at, decoded_.size() - at, 0};
            ZSTD_inBuffer none = {nullptr, 0, 0};
            const size_t r = ZSTD_decompressStream(f.stream, &out, &none);
            decoded_.resize(at + out.pos);
            if (ZSTD_isError(r)) {
                damaged(recordAt, "its compressed data does not decode");
                return false;
            }
            if (out.pos == 0) break;
        }
        return true;
    }
    return false;
}

// The body is a view into decoded_, good until the next call. False means that no file is left.
bool Reader::nextEntry(uint8_t &type, std::string_view &body) {
    for (;;) {
        if (!file_ || file_->ended) {
            // With no file open, at the start or after a seek, fileIndex_ itself is opened;
            // otherwise the one after it.
            if (!openFile(file_ ? ++fileIndex_ : fileIndex_)) return false;
            continue;
        }
        std::string_view rest(decoded_.data() + decodedAt_, decoded_.size() - decodedAt_);
        if (!rest.empty()) {
            const uint8_t t = uint8_t(rest[0]);
            rest.remove_prefix(1);
            std::string_view b;
            // More bytes are read only when none are left, so an entry has to lie whole within one
            // chunk; one that runs over the end counts as cut.
            if (!getBytes(rest, b)) {
                damaged(file_->at, "an entry is cut");
                continue;
            }
            decodedAt_ = size_t(b.data() + b.size() - decoded_.data());
            type = t;
            body = b;
            return true;
        }
        // The result can be ignored: a failure has set ended, which the top of the loop looks at,
        // and a chunk without output just leads to another read.
        readChunk();
    }
}

void Reader::seek(int64_t wallNanos) {
    from_ = wallNanos;
    // The last file that began at or before the time (files are in recording order).
    fileIndex_ = 0;
    // The last match wins: with files begun at 100, 200 and 300, a seek to 250 gives index 1. A
    // time before all of them leaves 0.
    for (size_t i = 0; i < fileStarts_.size(); ++i)
        if (fileStarts_[i] <= wallNanos) fileIndex_ = i;
    file_.reset();
    decoded_.clear();
    decodedAt_ = 0;
}

bool Reader::next(Frame &frame) {
    uint8_t type;
    std::string_view body;
    while (nextEntry(type, body)) {
        if (type == ChannelSetEntry) {
            // Taken before channels_ is overwritten, as carriedFrom() has to match the old set
            // with the new one.
            const std::vector<std::pair<int64_t, int64_t>> before = idsOf(channels_);
            if (!takeChannelSet(body, channels_)) {
                damaged(file_->at, "a channel set does not read");
                continue;
            }
            const uint32_t version = fileVersions_[fileIndex_], flags = fileFlags_[fileIndex_];
            const std::vector<uint32_t> families =
                version >= 3 && (flags & FamilySums) ? familiesOf(channels_) : std::vector<uint32_t>();
            // Only a set in the middle of a segment may carry on what was learned. The first one
            // of a segment resets the codec, or a reader that started there would decode
            // differently from one that came from further back.
            if (!segmentBegun_ && version >= 3 && (flags & CarriedAcrossSets))
                codec_.carry(carriedFrom(before, channels_), families);
            else
                codec_.reset(channels_.size(), families, version >= 3 && (flags & Ratios));
            segmentBegun_ = false;
            ++setSerial_;
            continue;
        }
        if (type == LevelSummaryEntry) {
            if (!takeLevelSummaries(body, summaries_)) summaries_.clear();  // (a summary is an extra: left out)
            continue;
        }
        if (type != FrameEntry) continue;  // (an entry type of a later version: skipped)
        FrameTimes times;
        // Decoded even when the frame lies before the time sought, because the next frame is
        // stored as changes from it.
        if (!codec_.decode(body, times, elements_, fileVersions_[fileIndex_])) {
            damaged(file_->at, "a frame does not read");
            continue;
        }
        if (from_ != INT64_MIN && times.wallNanos < from_) {
            // Summaries come ahead of their frame, so those of a dropped frame must not reach the
            // next one.
            summaries_.clear();
            continue;
        }
        frame.times = times;
        frame.setSerial = setSerial_;
        frame.channels = &channels_;
        frame.elements = &elements_;
        frame.summaries = &summaries_;
        // Swapped out so that the caller's pointer stays good while summaries_ starts empty for
        // the next frame.
        frameSummaries_.swap(summaries_);
        summaries_.clear();
        frame.summaries = &frameSummaries_;
        return true;
    }
    return false;
}

}  // namespace korvane::store
