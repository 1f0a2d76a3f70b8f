// Where a recording's bytes go, and what other encodings would make of the same samples:
//
//   bench_history_study DIR [--levels 3,6,9] [--segments 600,1800]
//
// reads the recording in DIR (korvane record --dir DIR) and
//   - writes it again through the store's writer, at each zstd level and segment length asked
//     for (the bytes a recording of these samples takes in the current format, and the writer's
//     CPU time), and as format-2 frames for comparison;
//   - splits its frames by part (times, counts, bitmap, changed-word bytes, changes, channel
//     sets), by channel group and by channel type, each part in a zstd stream of its own flushed
//     at every frame as the recording's stream is. The parts compress apart, so their sum is a
//     little above the whole; the shares are what matters.
// Values are counted as bench/history_bytes.py counts them: the numbers of each channel's
// elements as `korvane report --json` gives them are not known here, so figures are bytes per
// frame and per element.
#include <sys/resource.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/channels.h"
#include "store/encoding.h"
#include "store/format.h"
#include "store/reader.h"
#include "store/writer.h"

namespace {

using namespace korvane::store;
namespace fs = std::filesystem;

// User and system time of the whole process, so work on other threads counts too. The value means
// something as a difference between two calls.
double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads a comma-separated list, so "600,1800" gives {600, 1800}. Items go through atoi, which
// makes 0 of an empty item or one that is not a number; an empty text gives an empty list.
std::vector<int> numbers(const char *text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// A null string becomes "-", so the keys built from two names keep both sides of their slash.
std::string textOf(VylStringRef s) {
    if (s == nullptr) return "-";
    VylIndex n = 0;
    const char *bytes = VylStringGetUTF8Bytes(s, &n);
    return std::string(bytes ? bytes : "", size_t(n));
}

// Compares position by position, so the same channels in another order count as a different set.
// That matters because a frame's elements are matched to channels by index alone.
bool sameChannels(const std::vector<RecordedChannel> &a, const std::vector<std::pair<int64_t, int64_t>> &ids) {
    if (a.size() != ids.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].driverID != ids[i].first || a[i].channelID != ids[i].second) return false;
    return true;
}

// A zstd stream flushed at every frame, as the writer's is.
struct Stream {
    // Made by the member initializer, before the constructor's body calls restart() on it. The
    // struct owns the context and frees it in the destructor, so a Stream must not be copied: both
    // copies would free the same context.
    ZSTD_CCtx *context = ZSTD_createCCtx();
    int level;
    // Bytes given to the stream and bytes zstd made of them. restart() leaves both alone, so they
    // are totals over all segments.
    uint64_t raw = 0, packed = 0;
    std::string out;
    explicit Stream(int l) : level(l) { restart(); }
    ~Stream() { ZSTD_freeCCtx(context); }
    // Forgets the history zstd could refer back to, as at the start of a segment. This reset also
    // clears the parameters, so the level has to be set again after it.
    void restart() {
        ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    }
    // Compresses the bytes and flushes, so the cost of ending a block at each call is in the
    // packed count. The output itself is dropped: out is scratch space, overwritten on each pass.
    void add(std::string_view bytes) {
        raw += bytes.size();
        ZSTD_inBuffer in = {bytes.data(), bytes.size(), 0};
        size_t remaining;
        do {
            out.resize(ZSTD_CStreamOutSize());
            ZSTD_outBuffer o = {out.data(), out.size(), 0};
            // With ZSTD_e_flush the result is how much zstd still holds back. One output buffer
            // may be too small for it all, so the loop goes on until that is 0 and the input is
            // used up.
            remaining = ZSTD_compressStream2(context, &o, &in, ZSTD_e_flush);
            if (ZSTD_isError(remaining)) return;
            packed += o.pos;
        } while (remaining != 0 || in.pos < in.size);
    }
};

// Writes the recording again through the writer; its bytes and the CPU seconds it took.
void rewrite(const std::string &dir, const WriterOptions &base, uint64_t &bytes, double &cpu, uint64_t &frames) {
    WriterOptions options = base;
    // The name holds the process ID and the format version, so rewrites in the same format use the
    // same directory one after another, and what the last one left there is removed first.
    options.dir = (fs::temp_directory_path() / ("korvane-study-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(options.formatVersion))).string();
    fs::remove_all(options.dir);
    std::string problem;
    std::unique_ptr<Writer> writer = Writer::open(options, problem);
    if (!writer) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::exit(1);
    }
    Reader reader(dir);
    Frame frame;
    std::vector<std::pair<int64_t, int64_t>> ids;
    cpu = 0;
    frames = 0;
    while (reader.next(frame)) {
        // ids starts empty, so a first frame with channels differs from it and fills it. The
        // append below does not report that one as a change, because frames is still 0.
        const bool changed = !sameChannels(*frame.channels, ids);
        if (changed) {
            ids.clear();
            for (const RecordedChannel &c : *frame.channels) ids.emplace_back(c.driverID, c.channelID);
        }
        // Built before the clock is read, so decoding the old recording and making the sample stay
        // out of the writer's CPU time.
        vyl::Ref<VylMutableDictionaryRef> sample(sampleOf(*frame.channels, *frame.elements));
        const double t = cpuSeconds();
        if (!writer->append(sample.get(), changed && frames > 0, frame.times, problem)) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            std::exit(1);
        }
        cpu += cpuSeconds() - t;
        ++frames;
    }
    bytes = writer->bytesWritten();
    // The size is read while the writer exists, and the writer is destroyed before its directory
    // is removed.
    writer.reset();
    // With KEEP set the rewritten recording stays for inspection. A later rewrite in the same
    // format replaces it, so what remains is the last one of each format.
    if (std::getenv("KEEP") == nullptr) fs::remove_all(options.dir);
}

// Bytes of the parts of one frame (as FrameCodec writes it for `counts` channels).
struct Parts {
    // Views into the encoded frame, not copies: they hold only until the buffer that was split is
    // cleared or written again.
    std::string_view times, counts, bitmap, masks, changes;
};

// Walks one encoded frame front to back: two varints of times, a flag byte, one count per channel
// if the flag is 1, a bitmap with a bit per element, a mask byte per set bit, and the changes as
// the rest. The elements must be those the frame was encoded from, since the bitmap's length comes
// from them. On false, p may be partly filled and must not be used.
bool split(std::string_view frame, const std::vector<std::string> &elements, Parts &p) {
    std::string_view in = frame;
    uint64_t v;
    if (!getVarint(in, v) || !getVarint(in, v)) return false;
    p.times = frame.substr(0, frame.size() - in.size());
    const char *countsAt = in.data();
    if (in.empty()) return false;
    // Without the flag no counts follow, and the counts part is this one byte. With it the varints
    // are stepped over and their values dropped, as the total is taken from the elements.
    const bool counted = in[0] == 1;
    in.remove_prefix(1);
    size_t total = 0;
    for (const std::string &e : elements) {
        if (counted && !getVarint(in, v)) return false;
        total += e.size() / ElementSize;
    }
    p.counts = std::string_view(countsAt, size_t(in.data() - countsAt));
    // Rounded up to whole bytes: 10 elements take (10 + 7) / 8 = 2 bytes, the last 6 bits being
    // padding.
    const size_t bitmapBytes = (total + 7) / 8;
    if (in.size() < bitmapBytes) return false;
    p.bitmap = in.substr(0, bitmapBytes);
    in.remove_prefix(bitmapBytes);
    size_t changed = 0;
    // The cast keeps a char with its top bit set from being sign-extended, which would add bits to
    // the count.
    for (char b : p.bitmap) changed += size_t(__builtin_popcount(uint8_t(b)));
    if (in.size() < changed) return false;
    p.masks = in.substr(0, changed);
    p.changes = in.substr(changed);
    return true;
}

// One category of channels (a group, a channel type): its own codec and stream.
struct Category {
    FrameCodec codec;
    // Null until the first channel of this category turns up.
    std::unique_ptr<Stream> stream;
    // Indexes into the current frame's channels. The position in this list is the channel's number
    // in the category's own codec, so the two must change together.
    std::vector<size_t> channels;
    std::vector<std::string> elements;
    // byWord counts the changes seen at each of an element's 8 words, and bytesByWord the varint
    // bytes they took. lastByWord is byWord as it stood after the frame before, so their
    // difference is the current frame's count.
    uint64_t elementCount = 0, changedWords = 0, byWord[8] = {}, bytesByWord[8] = {}, lastByWord[8] = {};
};

// Encodes each frame once whole, for the whole stream and the six part streams, and once more for
// each category through that category's own codec and stream. Channel set changes and segment
// starts are handled before the frame is encoded, because the codecs must already match its
// channels.
void study(const std::string &dir, int level, uint32_t segment, uint32_t version) {
    // In the order of the indexes into parts used below; the last, 5, takes the channel sets.
    const char *partNames[] = {"times", "counts", "bitmap", "changed-word bytes", "changes", "channel sets"};
    std::vector<std::unique_ptr<Stream>> parts;
    for (int i = 0; i < 6; ++i) parts.push_back(std::make_unique<Stream>(level));
    Stream whole(level), planesStream(level), masksStream(level);
    std::string oneShot;
    // A map's nodes stay where they are when others are added, which the pointers to categories
    // kept in wereIn and order rely on.
    std::map<std::string, Category> groups, types;
    FrameCodec codec;
    Reader reader(dir);
    Frame frame;
    std::vector<std::pair<int64_t, int64_t>> ids;
    uint64_t frames = 0, inSegment = 0, sets = 0, elements = 0;
    std::string bytes;
    const auto keyOfType = [](uint64_t t) {
        char text[32];
        std::snprintf(text, sizeof text, "type %llx", static_cast<unsigned long long>(t));
        return std::string(text);
    };
    while (reader.next(frame)) {
        const std::vector<RecordedChannel> &channels = *frame.channels;
        const bool changed = !sameChannels(channels, ids);
        // With 600 frames a segment, frames 0 to 599 make the first one and frame 600 restarts the
        // streams.
        const bool restart = inSegment == segment;
        if (restart) {
            for (auto &p : parts) p->restart();
            whole.restart();
            for (auto *m : {&groups, &types})
                for (auto &[k, c] : *m) c.stream->restart();
            inSegment = 0;
        }
        if (changed || restart || frames == 0) {
            // (format 3 carries what was learned across a set change inside a segment)
            const bool carrying = version >= 3 && !restart && frames > 0;
            // The categories' channel indexes still refer to the old set, so its IDs are kept
            // until those indexes have been turned into IDs below.
            const std::vector<std::pair<int64_t, int64_t>> before = ids;
            ids.clear();
            for (const RecordedChannel &c : channels) ids.emplace_back(c.driverID, c.channelID);
            bytes.clear();
            putChannelSet(bytes, channels);
            parts[5]->add(bytes);
            whole.add(bytes);
            ++sets;
            // One family for each channel, in the channels' order. The categories pick theirs out
            // of it by the same indexes.
            const std::vector<uint32_t> families = familiesOf(channels);
            if (carrying) codec.carry(carriedFrom(before, channels), families);
            else codec.reset(channels.size(), families);
            // For each category, the IDs of the channels it held, in the order its codec knows
            // them.
            std::map<const Category *, std::vector<std::pair<int64_t, int64_t>>> wereIn;
            for (auto *m : {&groups, &types})
                for (auto &[k, c] : *m) {
                    for (size_t i : c.channels) wereIn[&c].push_back(before[i]);
                    // A category whose channels have all gone stays in the map with an empty list,
                    // so its totals still reach the tables.
                    c.channels.clear();
                }
            for (size_t i = 0; i < channels.size(); ++i) {
                for (auto [m, key] : {std::pair{&groups, textOf(channels[i].driverName.get()) + "/" + textOf(channels[i].group.get())},
                                      std::pair{&types, keyOfType(channels[i].channelType)}}) {
                    // Each channel lands in one group and one type, so the groups together cover
                    // all channels, and so do the types.
                    Category &c = (*m)[key];
                    if (!c.stream) c.stream = std::make_unique<Stream>(level);
                    c.channels.push_back(i);
                }
            }
            for (auto *m : {&groups, &types})
                for (auto &[k, c] : *m) {
                    std::vector<uint32_t> own;
                    for (size_t i : c.channels) own.push_back(families[i]);
                    if (!carrying) {
                        c.codec.reset(c.channels.size(), own);
                        continue;
                    }
                    // Finds each channel's old position in this category's codec. If it held A, B,
                    // C and now holds A, C, D, from becomes {0, 2, -1}, where -1 marks a channel
                    // it did not have. A new category has an empty was, so all of its entries are
                    // -1.
                    std::map<std::pair<int64_t, int64_t>, int64_t> at;
                    const auto &was = wereIn[&c];
                    for (size_t j = 0; j < was.size(); ++j) at.emplace(was[j], int64_t(j));
                    std::vector<int64_t> from;
                    for (size_t i : c.channels) {
                        const auto found = at.find(ids[i]);
                        from.push_back(found == at.end() ? -1 : found->second);
                    }
                    c.codec.carry(from, own);
                }
        }
        bytes.clear();
        codec.encode(bytes, frame.times, *frame.elements, version);
        whole.add(bytes);
        Parts p;
        if (split(bytes, *frame.elements, p)) {
            // The parts are views into bytes, so they are used up here, before bytes is cleared
            // for the first category.
            parts[0]->add(p.times);
            parts[1]->add(p.counts);
            parts[2]->add(p.bitmap);
            parts[3]->add(p.masks);
            parts[4]->add(p.changes);
            // Trials: the changes as planes of their varints' bytes (every first byte, then every
            // second byte ...); the mask byte of every element instead of a bitmap and masks.
            std::string planes[10];
            std::string_view c = p.changes;
            const char *at = c.data();
            uint64_t v;
            while (getVarint(c, v)) {
                // getVarint has moved c past one varint, so the bytes from at to c.data() are that
                // varint's. Its byte k goes to plane k: varints of bytes (a1 a2) and (b1) give the
                // planes a1 b1 and a2.
                for (size_t k = 0; at + k < c.data(); ++k) planes[k].push_back(at[k]);
                at = c.data();
            }
            std::string joined;
            for (const std::string &plane : planes) joined += plane;
            planesStream.add(joined);
            std::string masks;
            // Steps through the masks as set bits are met, lowest bit of each bitmap byte first. A
            // bitmap byte of 00000101 with masks m0 and m1 gives m0, 0, m1 and five zeros. split()
            // sized the masks by the bitmap's set bits, so the index stays in range.
            size_t changedAt = 0;
            for (size_t i = 0; i < p.bitmap.size() * 8; ++i)
                masks.push_back(uint8_t(p.bitmap[i / 8]) & (1u << (i % 8)) ? p.masks[changedAt++] : '\0');
            masksStream.add(masks);
            // Holds the frames without the channel sets, and keeps them all in memory until the
            // pass ends.
            oneShot.append(bytes);
        }
        for (const std::string &e : *frame.elements) elements += e.size() / ElementSize;
        for (auto *m : {&groups, &types})
            for (auto &[k, c] : *m) {
                c.elements.resize(c.channels.size());
                for (size_t i = 0; i < c.channels.size(); ++i) {
                    c.elements[i] = (*frame.elements)[c.channels[i]];
                    c.elementCount += c.elements[i].size() / ElementSize;
                }
                bytes.clear();
                // Each category's frame carries its own times and counts, so the categories' bytes
                // add up to more than a split of one frame would give.
                c.codec.encode(bytes, frame.times, c.elements, version);
                Parts q;
                if (split(bytes, c.elements, q))
                {
                    for (char m : q.masks) {
                        c.changedWords += size_t(__builtin_popcount(uint8_t(m)));
                        for (int w = 0; w < 8; ++w) c.byWord[w] += (uint8_t(m) >> w) & 1;
                    }
                    // The misses are word by word: count each word's bytes.
                    std::string_view rest = q.changes;
                    // The varints of word 0 for all changed elements come first, then those of
                    // word 1, and so on. If byWord[0] went from 37 to 40 with this frame, the
                    // first 3 varints are word 0's, and the shrinking of rest gives their lengths.
                    for (int w = 0; w < 8; ++w)
                        for (uint64_t k = 0, v; k < c.byWord[w] - c.lastByWord[w]; ++k) {
                            const size_t before = rest.size();
                            if (!getVarint(rest, v)) break;
                            c.bytesByWord[w] += before - rest.size();
                        }
                    // Done only when the split worked. Otherwise byWord has not moved either, and
                    // the two stay in step.
                    std::copy(std::begin(c.byWord), std::end(c.byWord), std::begin(c.lastByWord));
                }
                c.stream->add(bytes);
            }
        ++frames;
        ++inSegment;
    }
    std::printf("\nformat %u frames, zstd level %d, %u frames a segment: %llu frames, %.0f elements a frame, "
                "%llu channel sets\n", version, level, segment, static_cast<unsigned long long>(frames),
                double(elements) / double(frames ? frames : 1), static_cast<unsigned long long>(sets));
    std::printf("  whole stream: %.1f bytes a frame (%.1f before zstd)\n", double(whole.packed) / double(frames),
                double(whole.raw) / double(frames));
    // Shares are taken of the parts' own sum, not of the whole stream, so they add up to 100%.
    uint64_t sum = 0;
    for (auto &p : parts) sum += p->packed;
    std::printf("  trial: changes as varint byte planes %.1f a frame; a mask byte per element %.1f a frame\n",
                double(planesStream.packed) / double(frames), double(masksStream.packed) / double(frames));
    // These levels are fixed, whatever level the study runs at. The output buffer has zstd's
    // worst-case size, so one call is enough; an error would print as 0.
    for (int l : {6, 19}) {
        std::string packed(ZSTD_compressBound(oneShot.size()), '\0');
        const size_t n = ZSTD_compress(packed.data(), packed.size(), oneShot.data(), oneShot.size(), l);
        std::printf("  trial: the frames in one zstd frame at level %d, no flushes: %.1f a frame\n", l,
                    double(ZSTD_isError(n) ? 0 : n) / double(frames));
    }
    std::printf("  %-20s %12s %12s %7s\n", "part", "raw/frame", "zstd/frame", "share");
    for (int i = 0; i < 6; ++i)
        std::printf("  %-20s %12.1f %12.1f %6.1f%%\n", partNames[i], double(parts[i]->raw) / double(frames),
                    double(parts[i]->packed) / double(frames), 100.0 * double(parts[i]->packed) / double(sum));
    for (auto [title, m] : {std::pair{"group (driver/group)", &groups}, std::pair{"channel type", &types}}) {
        // The map is in key order, so pointers are sorted instead, largest compressed size first.
        std::vector<std::pair<std::string, Category *>> order;
        uint64_t total = 0;
        for (auto &[k, c] : *m) {
            order.emplace_back(k, &c);
            total += c.stream->packed;
        }
        std::sort(order.begin(), order.end(),
                  [](const auto &a, const auto &b) { return a.second->stream->packed > b.second->stream->packed; });
        std::printf("  %-34s %10s %10s %12s %10s %7s\n", title, "elements", "zstd/frame", "missed words", "B/element",
                    "share");
        for (auto &[k, c] : order) {
            // With WORDS set, a line of changes/bytes for each word goes out before the row that
            // names its category.
            if (std::getenv("WORDS") != nullptr) {
                std::printf("    misses by word (a frame, raw bytes):");
                for (int w = 0; w < 8; ++w)
                    std::printf(" %d: %.1f/%.1f", w, double(c->byWord[w]) / double(frames), double(c->bytesByWord[w]) / double(frames));
                std::printf("\n");
            }
            std::printf("  %-34s %10.1f %10.1f %12.1f %10.3f %6.1f%%\n", k.c_str(), double(c->elementCount) / double(frames),
                        double(c->stream->packed) / double(frames), double(c->changedWords) / double(frames),
                        double(c->stream->packed) / double(c->elementCount ? c->elementCount : 1),
                        100.0 * double(c->stream->packed) / double(total));
        }
    }
}

}  // namespace

// Rewrites the recording for each pair of level and segment length, then once as format 2, and
// after that runs the optional dump and study. Each step reads DIR from its start again, so 3
// levels and 2 segment lengths mean 7 rewrites.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_history_study DIR [--levels 3,6,9] [--segments 600,1800] [--parts]\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<int> levels{6}, segments{int(FramesPerSegment)};
    bool parts = false;
    const char *dump = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value is ignored when it is the last argument, and so is anything
        // not known here.
        if (a == "--levels" && i + 1 < argc) levels = numbers(argv[++i]);
        else if (a == "--segments" && i + 1 < argc) segments = numbers(argv[++i]);
        else if (a == "--parts") parts = true;
        else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
    }
    uint64_t original = 0;
    for (const std::string &f : recordingFiles(dir)) original += fs::file_size(f);
    std::printf("%s: %llu bytes as recorded\n", dir.c_str(), static_cast<unsigned long long>(original));
    for (int level : levels)
        for (int segment : segments) {
            WriterOptions options;
            options.compressionLevel = level;
            options.framesPerSegment = uint32_t(segment);
            uint64_t bytes = 0, frames = 0;
            double cpu = 0;
            rewrite(dir, options, bytes, cpu, frames);
            std::printf("format %u, level %2d, %5d frames a segment: %10llu bytes (%.1f a frame), %.0f us CPU a frame\n",
                        FormatVersion, level, segment, static_cast<unsigned long long>(bytes),
                        double(bytes) / double(frames ? frames : 1), 1e6 * cpu / double(frames ? frames : 1));
        }
    {
        // The level and segment length stay at WriterOptions' defaults. The 6 and 600 printed
        // below are plain text, so they have to be kept in step with those defaults by hand.
        WriterOptions options;
        options.formatVersion = 2;
        uint64_t bytes = 0, frames = 0;
        double cpu = 0;
        rewrite(dir, options, bytes, cpu, frames);
        std::printf("format 2, level  6,   600 frames a segment: %10llu bytes (%.1f a frame), %.0f us CPU a frame\n",
                    static_cast<unsigned long long>(bytes), double(bytes) / double(frames ? frames : 1),
                    1e6 * cpu / double(frames ? frames : 1));
    }
    if (dump) {
        // Each word's steps over the first frames, for the channels whose group names hold the text.
        Reader reader(dir);
        Frame frame;
        // A copy of the last frame's elements, since the next read refills frame.
        std::vector<std::string> before;
        int shown = 0;
        // Counts the frames printed, not those read: the first has nothing before it to compare
        // with, so 12 shown take at least 13 read.
        while (reader.next(frame) && shown < 12) {
            if (before.size() == frame.elements->size()) {
                std::printf("frame %d\n", shown);
                for (size_t c = 0; c < before.size(); ++c) {
                    const RecordedChannel &ch = (*frame.channels)[c];
                    const std::string key = textOf(ch.driverName.get()) + "/" + textOf(ch.channelName.get());
                    // The text is looked for in the driver name, a slash and the channel name. A
                    // channel whose element bytes changed in length is skipped, because its words
                    // would no longer line up.
                    if (key.find(dump) == std::string::npos || before[c].size() != (*frame.elements)[c].size()) continue;
                    const std::string &now = (*frame.elements)[c];
                    std::printf("  %-40s", key.c_str());
                    for (size_t i = 0; i < now.size() / 8 && i < 24; ++i) {
                        uint64_t a, b;
                        // memcpy, because a string's bytes need not be aligned for a 64-bit read.
                        std::memcpy(&a, before[c].data() + 8 * i, 8);
                        std::memcpy(&b, now.data() + 8 * i, 8);
                        // The unsigned difference wraps and the cast makes it signed, so a word
                        // that fell from 10 to 7 prints as -3.
                        std::printf(" %lld", static_cast<long long>(b - a));
                    }
                    std::printf("\n");
                }
                ++shown;
            }
            before = *frame.elements;
        }
    }
    // Only the first level and the first segment length asked for are studied, once in each
    // format.
    if (parts)
        for (uint32_t version : {2u, 3u}) study(dir, levels.front(), uint32_t(segments.front()), version);
    return 0;
}
