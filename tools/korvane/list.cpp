// korvane list: one line per selected channel under a header, in plain words:
//
//   GROUP/SUBGROUP   CHANNEL   FORMAT  KIND     UNIT  SIZE      CATEGORIES  ID                  DRIVER
//   CPU/Time         cpu       state   counter  s     8 states  cpu         0x6370750000000000  KorvaneCPUTime <id 0x100000001>
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "qel/QelWire.h"
#include "readings/host_reads.h"
#include "tool.h"

namespace korvane_tool {

namespace {

using korvane::readings::Table;

// The element count of a channel's type word, or -1 when it has none.
int64_t elementCount(VylDictionaryRef channel) {
    const uint64_t word = KorvaneChannelGetChannelType(channel);
    return word == uint64_t(KorvaneNoValue) ? -1 : QelTypeElementCount(word);
}

std::string sizeText(uint8_t format, int64_t elements) {
    if (elements < 0) return "-";
    const char *one = "value", *many = "values";
    switch (format) {
        case KorvaneFormatState: one = "state", many = "states"; break;
        case KorvaneFormatHistogram: one = "bucket", many = "buckets"; break;
        case KorvaneFormatArray: one = "element", many = "elements"; break;
        case KorvaneFormatSimple: break;
        default: one = "element", many = "elements"; break;
    }
    return std::to_string(elements) + " " + (elements == 1 ? one : many);
}

std::string hex(int64_t value) {
    char text[24];
    // A negative ID prints as its 64-bit pattern. The longest text, 0x and 16 digits, fits the
    // buffer with its terminator; zero prints as a plain 0, since # adds no prefix to it.
    std::snprintf(text, sizeof text, "%#" PRIx64, uint64_t(value));
    return text;
}

}  // namespace

int runList(const Filters &filters, bool verbose) {
    Failure failure;
    vyl::Ref<VylMutableDictionaryRef> channels(copySelectedChannels(filters, failure));
    if (!channels) {
        std::fprintf(stderr, "korvane: %s\n", failure.message.c_str());
        return 1;
    }
    // Host files that could not be opened (no descriptor or memory to spare) are said; with
    // nothing of the host found, the list fails rather than show the hub's channels alone.
    if (const std::string failed = korvane::readings::takeHostReadFailures(); !failed.empty()) {
        std::fprintf(stderr, "korvane: %s\n", failed.c_str());
        if (!korvane::readings::holdsHostChannels(channels.get())) {
            std::fprintf(stderr, "korvane: none of the host's statistics could be read\n");
            return 1;
        }
    }
    // One line per absent driver: "korvane: KorvaneBlockLatency absent: not permitted (...)".
    auto sayAbsent = [verbose] {
        if (!verbose) return;
        for (const std::string &note : korvane::readings::hostDriverNotes()) {
            const size_t colon = note.find(": ");
            std::fprintf(stderr, "korvane: %s absent: %s\n", note.substr(0, colon).c_str(),
                         colon == std::string::npos ? "" : note.substr(colon + 2).c_str());
        }
    };
    if (KorvaneGetChannelCount(channels.get()) <= 0) {
        std::fprintf(stderr, "korvane: %s\n", noChannelsMessage(filters).c_str());
        sayAbsent();
        return 1;
    }
    std::vector<int64_t> sizes;
    korvane::readings::walk(channels.get(),
                            [&sizes](VylMutableDictionaryRef channel) { sizes.push_back(elementCount(channel)); });
    const Table table(channels.get());
    if (sizes.size() != table.size()) throw std::bad_alloc();

    std::vector<std::vector<std::string>> rows;
    rows.push_back({"GROUP/SUBGROUP", "CHANNEL", "FORMAT", "KIND", "UNIT", "SIZE", "CATEGORIES", "ID", "DRIVER"});
    for (size_t i = 0; i < table.size(); ++i) {
        const auto &id = table[i].identity;
        rows.push_back({id.subgroup.empty() ? id.group : id.group + "/" + id.subgroup, id.name,
                        korvane::readings::formatName(id.format), korvane::readings::kindName(id.kind),
                        std::string(korvane::readings::shownUnitLabel(id.unitLabel)), sizeText(id.format, sizes[i]),
                        categoryNames(id.categories), hex(id.channelID), id.driver});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    std::string out;
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); ++c) {
            out += row[c];
            if (c + 1 < row.size()) out.append(widths[c] - row[c].size() + 2, ' ');
        }
        out += '\n';
    }
    if (!writeOut(out)) return 1;
    sayAbsent();
    return 0;
}

}  // namespace korvane_tool
