// Support shared by the host drivers: files, tags, legends and element words.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "linux/host_driver.h"
#include "linux/parse.h"

namespace qel_linux {

// Shorter text is padded with zero bytes and anything after the eighth byte is ignored, so longer
// names with the same start share an ID. For example, "cpu0" gives 0x6370753000000000 and empty
// text gives 0.
uint64_t tagID(std::string_view text) {
    uint64_t id = 0;
    // The first byte is shifted by 56, the next by 48, down to 0 for the eighth. The cast to
    // uint8_t keeps a byte above 0x7F from being sign-extended over the others.
    for (size_t i = 0; i < text.size() && i < 8; ++i) id |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
    return id;
}

void setWord(uint8_t *element, size_t offset, uint64_t value) { std::memcpy(element + offset, &value, 8); }

namespace {
// Relaxed order is enough: this is a plain tally that guards no other data.
std::atomic<uint64_t> filesRead{0};
}  // namespace

uint64_t fileReadCount() { return filesRead.load(std::memory_order_relaxed); }

// The path is appended to root as it stands, so an empty root reads the running system. Callers
// must check the result: text is untouched when the open fails, but may hold part of the file when
// a later read fails.
bool readFile(const std::string &root, const std::string &path, std::string &text) {
    // Counted before the open, so failed attempts are included.
    filesRead.fetch_add(1, std::memory_order_relaxed);
    const std::string full = root + path;
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[8192];
    bool ok = true;
    for (;;) {
        // A single read may return less than the whole file, so reading goes on until it returns
        // 0.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, size_t(n));
            // The limit of 16 MiB is tested after each append, so text can pass it by at most one
            // buffer before the read is given up.
            if (text.size() > (16u << 20)) {  // no statistics file is this large
                ok = false;
                break;
            }
        } else {
            // Zero is the end of the file; a negative result is an error and makes the whole read
            // fail.
            ok = n == 0;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// An unreadable file gives nullopt, an empty one an empty string; the CPU idle driver relies on
// this difference when it names states.
std::optional<std::string> readFirstLine(const std::string &root, const std::string &path) {
    std::string text;
    if (!readFile(root, path, text)) return std::nullopt;
    auto lines = splitLines(text);
    return lines.empty() ? std::string() : std::string(lines[0]);
}

// Returns nullopt both when the file can't be read and when its first line doesn't parse.
std::optional<uint64_t> readCountFile(const std::string &root, const std::string &path) {
    auto line = readFirstLine(root, path);
    return line ? parseCount(*line) : std::nullopt;
}

// A directory that can't be opened gives an empty list, so callers loop over nothing and need no
// separate check.
std::vector<std::string> listDirectory(const std::string &root, const std::string &path) {
    std::vector<std::string> names;
    const std::string full = root + path;
    DIR *dir = ::opendir(full.c_str());
    if (dir == nullptr) return names;
    while (dirent *entry = ::readdir(dir)) {
        // Skips "." and ".." along with hidden entries.
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting keeps channel order stable between runs. The order is by
    // text, so cpu10 comes before cpu2.
    std::sort(names.begin(), names.end());
    return names;
}

void Legend::group(std::string group, std::string subgroup, uint64_t unit, std::vector<uint8_t> config) {
    groups_.push_back({std::move(group), std::move(subgroup), unit, std::move(config), {}});
}

void Legend::channel(uint64_t id, uint64_t type, std::string name) {
    // A channel added before any group gets an unnamed one whose unit is NoValue, which create
    // leaves out of the legend.
    if (groups_.empty()) groups_.push_back({"", "", uint64_t(NoValue), {}, {}});
    groups_.back().channels.push_back({id, type, std::move(name)});
}

namespace {

// Owns one runtime reference.
struct Held {
    VylTypeRef value = nullptr;
    Held() = default;
    explicit Held(VylTypeRef v) : value(v) {}
    // Copying is barred because two owners would release the same reference twice.
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { VylRelease(value); }
};

VylNumberRef number(uint64_t value) {
    // The bits are kept: a value of 2^63 or more is stored as a negative number, and a reader
    // casts it back.
    int64_t v = int64_t(value);
    return VylNumberCreate(nullptr, kVylNumberSInt64Type, &v);
}

VylStringRef string(const std::string &text) {
    return VylStringCreateWithCString(nullptr, text.c_str(), kVylStringEncodingUTF8);
}

// The local reference is dropped on return, so the dictionary has to hold its own.
bool setString(VylMutableDictionaryRef dictionary, VylStringRef key, const std::string &text) {
    Held value(string(text));
    return value.value && VylDictionarySetValue(dictionary, key, value.value);
}

}  // namespace

// Any failed step returns null, and the Held objects release what was built so far, so a partial
// legend never gets out. With no groups the result is an empty array, not null, which is how the
// entry of a vanished source is emptied.
VylArrayRef Legend::create() const {
    Held legend(VylArrayCreateMutable(nullptr, VylIndex(groups_.size())));
    if (!legend.value) return nullptr;
    auto legendArray = static_cast<VylMutableArrayRef>(const_cast<void *>(legend.value));
    for (const Group &g : groups_) {
        Held groupDict(VylDictionaryCreateMutable(nullptr, 4));
        Held channels(VylArrayCreateMutable(nullptr, VylIndex(g.channels.size())));
        if (!groupDict.value || !channels.value) return nullptr;
        auto dict = static_cast<VylMutableDictionaryRef>(const_cast<void *>(groupDict.value));
        auto channelArray = static_cast<VylMutableArrayRef>(const_cast<void *>(channels.value));
        if (!g.group.empty() && !setString(dict, VYLSTR("KorvaneGroupName"), g.group)) return nullptr;
        if (!g.subgroup.empty() && !setString(dict, VYLSTR("KorvaneSubGroupName"), g.subgroup)) return nullptr;
        // The info dictionary is made only when it has a unit or a bucket configuration to carry.
        if (g.unit != uint64_t(NoValue) || !g.config.empty()) {
            Held info(VylDictionaryCreateMutable(nullptr, 2));
            if (!info.value) return nullptr;
            auto infoDict = static_cast<VylMutableDictionaryRef>(const_cast<void *>(info.value));
            if (g.unit != uint64_t(NoValue)) {
                Held unit(number(g.unit));
                if (!unit.value || !VylDictionarySetValue(infoDict, VYLSTR("KorvaneChannelUnit"), unit.value))
                    return nullptr;
            }
            if (!g.config.empty()) {
                Held config(VylDataCreate(nullptr, g.config.data(), VylIndex(g.config.size())));
                if (!config.value || !VylDictionarySetValue(infoDict, VYLSTR("KorvaneChannelConfig"), config.value))
                    return nullptr;
            }
            if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannelInfo"), info.value)) return nullptr;
        }
        for (const Channel &c : g.channels) {
            // Readers tell the fields apart by position: ID, type, then the name, which is left
            // out when empty.
            Held entry(VylArrayCreateMutable(nullptr, 3));
            Held id(number(c.id)), type(number(c.type));
            if (!entry.value || !id.value || !type.value) return nullptr;
            auto entryArray = static_cast<VylMutableArrayRef>(const_cast<void *>(entry.value));
            if (!VylArrayAppendValue(entryArray, id.value) || !VylArrayAppendValue(entryArray, type.value))
                return nullptr;
            if (!c.name.empty()) {
                Held name(string(c.name));
                if (!name.value || !VylArrayAppendValue(entryArray, name.value)) return nullptr;
            }
            if (!VylArrayAppendValue(channelArray, entry.value)) return nullptr;
        }
        if (!VylDictionarySetValue(dict, VYLSTR("KorvaneChannels"), channels.value) ||
            !VylArrayAppendValue(legendArray, groupDict.value))
            return nullptr;
    }
    // The extra reference outlives the release by Held at the end of the function and passes to
    // the caller.
    return static_cast<VylArrayRef>(VylRetain(legend.value));
}

}  // namespace qel_linux
