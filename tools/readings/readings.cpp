// Readings of channels from one sample or from two samples and the seconds between them.
#include "readings/readings.h"
#include "readings/vocabulary.h"
#include "qel/QelWire.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace korvane::readings {

namespace {

// Both names hold the library's "missing" marker: NoValue as the signed figure the getters return,
// NoUnit as the same bits unsigned, so that a unit can be compared without a sign conversion.
constexpr int64_t NoValue = KorvaneNoValue;
constexpr uint64_t NoUnit = uint64_t(KorvaneNoValue);


std::string hexID(uint64_t id) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all. The # flag adds
    // the prefix only to nonzero values, so ID 255 reads "0xff" and ID 0 plain "0".
    char text[24];
    std::snprintf(text, sizeof text, "%#" PRIx64, id);
    return text;
}

// The growth of a counter from `earlier` to `later` with the reset rule; empty when either is
// missing. Sets `reset` when the counter went backwards.
std::optional<int64_t> growth(int64_t earlier, int64_t later, bool &reset) noexcept {
    // Tested before the comparison below, because the marker is an ordinary integer there and
    // would pass for a huge growth or a reset.
    if (earlier == NoValue || later == NoValue) return std::nullopt;
    // A counter that went backwards is taken to have restarted from zero, so its new value is what
    // it gained: 900 then 40 gives 40, with `reset` set. The flag is only ever set here, so
    // callers can pass one flag for many counters and must clear it themselves.
    if (later < earlier) {
        reset = true;
        return later;
    }
    return later - earlier;
}

// A library value as an optional: empty for NoValue.
std::optional<int64_t> known(int64_t value) noexcept {
    return value == NoValue ? std::nullopt : std::optional<int64_t>(value);
}

// toBase with the channel's base unit and its zero worked out once.
Number scaled(int64_t value, const UnitScale &scale) noexcept {
    // The marker has to be caught first: past this line it would be converted like a real figure.
    if (value == NoValue) return std::nullopt;
    if (value == 0) return scale.zero;
    if (scale.unit == NoUnit) return double(value);
    // The sign is dropped in unsigned arithmetic because negating the smallest int64_t would
    // overflow. KorvaneScaleValue gets the magnitude, and the sign is put back on the result: -5
    // is scaled as 5 and then negated.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const double converted = KorvaneScaleValue(magnitude, scale.unit, scale.base);
    if (std::isnan(converted)) return std::nullopt;
    return value < 0 ? -converted : converted;
}

Number baseOf(std::optional<int64_t> value, const UnitScale &scale) noexcept {
    return value ? scaled(*value, scale) : Number();
}

Number per(Number value, double seconds) noexcept {
    // Written as !(seconds > 0) so that a NaN duration is refused along with zero and negative
    // ones. Readings of a single sample have 0 seconds and so get no rates.
    if (!value || !(seconds > 0)) return std::nullopt;
    return *value / seconds;
}

// The value words of a sample's elements read as `format` into `words` (grown when too small,
// which a steady loop does only in its first reads), or -1 when it does not read so.
int32_t wordsOf(VylDictionaryRef sample, uint8_t format, std::vector<int64_t> &words) {
    if (sample == nullptr) return -1;
    // An element takes four words, so the capacity is counted in elements: a vector of 40 words
    // has room for 10.
    const int32_t capacity = int32_t(words.size() / 4);
    const int32_t n = KorvaneSampleGetElementValues(sample, format, words.data(), capacity);
    // Covers success and failure alike: a negative n is below the capacity and goes back to the
    // caller as it is. A larger n is the count needed, which sizes the second read. The vector is
    // not shrunk, so words past n * 4 may be left from another channel, and callers must stay
    // within n.
    if (n <= capacity) return n;
    words.resize(size_t(n) * 4);
    return KorvaneSampleGetElementValues(sample, format, words.data(), n);
}

// Word w of element i of words read by wordsOf (n elements), or NoValue beyond them.
int64_t wordAt(const std::vector<int64_t> &words, int32_t n, int32_t i, size_t w) noexcept {
    // With n at -1, the result of a failed read, no index passes the test, so a sample that did
    // not read gives NoValue without a separate check by the caller.
    return i >= 0 && i < n ? words[size_t(i) * 4 + w] : NoValue;
}

Identity identify(VylMutableDictionaryRef record) {
    Identity id;
    const void *driver = KorvaneChannelGetDriverName(record);
    // The driver name comes as an untyped pointer, so its type is checked before the cast;
    // anything but a string leaves the name empty.
    if (driver != nullptr && VylGetTypeID(driver) == VylStringGetTypeID())
        id.driver = textOf(static_cast<VylStringRef>(driver));
    id.driverID = KorvaneChannelGetDriverID(record);
    id.channelID = KorvaneChannelGetChannelID(record);
    id.group = textOf(KorvaneChannelGetGroup(record));
    id.subgroup = textOf(KorvaneChannelGetSubGroup(record));
    VylStringRef name = KorvaneChannelGetChannelName(record);
    // A channel without a name is shown by its ID in hex, so that it can still be told apart in
    // output.
    id.name = name ? textOf(name) : hexID(static_cast<uint64_t>(id.channelID));
    id.unit = KorvaneChannelGetUnit(record);
    id.unitLabel = id.unit == NoUnit ? std::string() : textOf(KorvaneChannelGetUnitLabel(record));
    id.baseUnit = baseLabel(baseUnitOf(id.unit));
    id.kind = KorvaneChannelIsLevel(record) ? Kind::Level : Kind::Counter;
    id.format = KorvaneChannelGetFormat(record);
    id.categories = KorvaneChannelGetCategories(record);
    const vyl::Ref<VylStringRef> description(KorvaneChannelCopyDescription(record, 0, nullptr));
    id.description = textOf(description.get());
    while (!id.description.empty() && id.description.back() == '\n') id.description.pop_back();
    // Format 0 means not known yet. The names are collected for it too, because Table::read may
    // learn later that this is a state channel and does not call identify again.
    if (id.format == KorvaneFormatState || id.format == 0) id.stateNames = stateNamesOf(record);
    id.texts = channelTextsOf(record, id.channelID);
    return id;
}

// ---- One channel -----------------------------------------------------------------------

void clearValues(Reading &r) noexcept {
    // Only the single figures are emptied. The vectors keep their entries and storage for the read
    // functions to resize and overwrite, which also lets nameState reuse the state names of the
    // last reading.
    r.value = r.change = r.rate = std::nullopt;
    r.stepLow = r.stepMean = r.stepHigh = std::nullopt;
    r.count = r.countRate = r.sum = std::nullopt;
}

void readSimple(const Identity &id, const UnitScale &scale, Reading &r, VylDictionaryRef previous,
                VylDictionaryRef current) {
    const int64_t now = KorvaneSimpleGetIntegerValue(current, nullptr);
    r.value = scaled(now, scale);
    // A level has no meaningful growth, so it stops here with its value alone, even over an
    // interval.
    if (previous == nullptr || id.kind == Kind::Level) return;
    // The difference is taken between the raw integers and scaled afterwards, so large totals lose
    // no precision before the subtraction. The rate then follows from the change: when that is
    // empty, so is the rate.
    r.change = baseOf(growth(KorvaneSimpleGetIntegerValue(previous, nullptr), now, r.reset), scale);
    r.rate = per(r.change, r.seconds);
}

// Every state's residency shared out of their total; none without all of them.
void shareOut(std::vector<StateReading> &states, int64_t total, bool complete) noexcept {
    for (StateReading &s : states) {
        // Until this point `share` holds the raw residency left there by fillState. Residencies of
        // 30 and 90 with a total of 120 become 0.25 and 0.75. A total of zero would divide by
        // zero, and an incomplete one would make the known shares too large, so both give no
        // shares.
        if (!complete || total <= 0) s.share = std::nullopt;
        else if (s.share) s.share = *s.share / double(total);
    }
}

// A state's full name, worked out again only when the state at this index is another one.
void nameState(StateReading &s, const Identity &id, VylDictionaryRef current, int32_t i, int64_t stateID) {
    // Entries of r.states outlive a reading, so in a steady loop the ID matches and no string is
    // built. An empty name fails the test and is looked up again.
    if (stateID == s.id && !s.name.empty()) return;
    // The channel's own list of names comes first, then the name in the sample, then the ID in
    // hex. The index i must be the state's place in `current`, not in the previous sample.
    if (const std::string *full = stateNameFor(id.stateNames, stateID)) {
        s.name = *full;
    } else {
        VylStringRef name = KorvaneStateGetNameForIndex(current, i);
        s.name = name ? textOf(name) : hexID(static_cast<uint64_t>(stateID));
    }
    s.id = stateID;
}

// A state's readings from its residency and transitions over the interval (or since the start);
// the share, which needs every state's residency, is finished by shareOut.
void fillState(StateReading &s, std::optional<int64_t> res, std::optional<int64_t> trans, const UnitScale &scale,
               const Reading &r, bool interval, int64_t &total, bool &complete) {
    s.residency = baseOf(res, scale);
    // Transitions are a plain count, so unlike the residency they are not converted to the base
    // unit.
    s.transitions = trans ? Number(double(*trans)) : Number();
    s.share = s.ofInterval = std::nullopt;
    // One missing residency clears `complete` for the whole channel, and shareOut then withholds
    // the shares of the other states too.
    if (res) total += *res;
    else complete = false;
    // This divides by the length of the interval and not by the total of the states: with a
    // residency of 0.5 in base units over 2 seconds it is 0.25, whatever the other states hold.
    if (interval) s.ofInterval = per(s.residency, r.seconds);
    // The raw residency is only parked here. It is not a share until shareOut has run, so that
    // call must follow the loop over the states.
    if (res) s.share = double(*res);
}

// State IDs, transitions and residencies read per state: for samples whose elements do not
// agree with their type word (each getter then has no value).
void readStatesEach(const Identity &id, const UnitScale &scale, Reading &r, VylDictionaryRef previous,
                    VylDictionaryRef current) {
    // A negative count is treated as no states, which keeps the cast to size_t below from turning
    // it into an enormous size.
    const int32_t n = std::max(KorvaneStateGetCount(current), 0);
    r.states.resize(static_cast<size_t>(n));
    int64_t total = 0;
    bool complete = true;
    std::vector<StateReading> &states = r.states;
    // Residencies in the channel's unit, kept to share them out below without a conversion.
    for (int32_t i = 0; i < n; ++i) {
        StateReading &s = states[size_t(i)];
        const int64_t stateID = KorvaneStateGetIDForIndex(current, i);
        nameState(s, id, current, i, stateID);
        const int64_t residency = KorvaneStateGetResidency(current, i);
        const int64_t transitions = KorvaneStateGetInTransitions(current, i);
        std::optional<int64_t> res = known(residency), trans = known(transitions);
        if (previous != nullptr) {
            // Over an interval the running totals must not show through: a state that the previous
            // sample lacks gets no figures, and its missing residency withholds the channel's
            // shares.
            res = trans = std::nullopt;
            // States are matched by ID because their index may differ between the two samples.
            const int32_t j = KorvaneStateGetIndexForID(previous, stateID);
            if (j >= 0) {
                res = growth(KorvaneStateGetResidency(previous, j), residency, r.reset);
                trans = growth(KorvaneStateGetInTransitions(previous, j), transitions, r.reset);
            }
        }
        fillState(s, res, trans, scale, r, previous != nullptr, total, complete);
    }
    shareOut(states, total, complete);
}

// The same readings from the elements' words read at once.
void readStates(const Identity &id, const UnitScale &scale, Reading &r, VylDictionaryRef previous,
                VylDictionaryRef current, std::vector<int64_t> &nowWords, std::vector<int64_t> &beforeWords) {
    const int32_t n = wordsOf(current, KorvaneFormatState, nowWords);
    // A negative count means the elements could not be read as state words; the slower getters are
    // then asked state by state.
    if (n < 0) return readStatesEach(id, scale, r, previous, current);
    // Elements of a previous sample that do not read hold no state: no change for any.
    const int32_t m = previous != nullptr ? wordsOf(previous, KorvaneFormatState, beforeWords) : -1;
    r.states.resize(static_cast<size_t>(n));
    int64_t total = 0;
    bool complete = true;
    for (int32_t i = 0; i < n; ++i) {
        StateReading &s = r.states[size_t(i)];
        // In a state's four words, word 0 is the ID, word 1 the transitions and word 2 the
        // residency. The lookups in beforeWords below rely on the same layout.
        const int64_t *words = &nowWords[size_t(i) * 4];
        const int64_t stateID = words[0];
        nameState(s, id, current, i, stateID);
        const int64_t transitions = words[1], residency = words[2];
        std::optional<int64_t> res = known(residency), trans = known(transitions);
        if (previous != nullptr) {
            res = trans = std::nullopt;
            // The last state with this ID, as KorvaneStateGetIndexForID finds it.
            int32_t j = m - 1;
            while (j >= 0 && beforeWords[size_t(j) * 4] != stateID) --j;
            // The index ends below zero when the ID is not found or when the previous sample did
            // not read, and the state is then left without figures.
            if (j >= 0) {
                res = growth(beforeWords[size_t(j) * 4 + 2], residency, r.reset);
                trans = growth(beforeWords[size_t(j) * 4 + 1], transitions, r.reset);
            }
        }
        fillState(s, res, trans, scale, r, previous != nullptr, total, complete);
    }
    shareOut(r.states, total, complete);
}

void readHistogram(const UnitScale &scale, Reading &r, const std::vector<Bucket> &bounds, VylDictionaryRef previous,
                   VylDictionaryRef current, std::vector<int64_t> &nowWords, std::vector<int64_t> &beforeWords) {
    // The number of buckets comes from the sample's bucket count and not from the words read, so
    // buckets stay listed, without figures, when their elements do not read.
    const int32_t n = std::max(KorvaneHistogramGetBucketCount(current), 0);
    // Buckets whose elements do not read have no hits and no sum (as their getters give).
    const int32_t cn = wordsOf(current, KorvaneFormatHistogram, nowWords);
    const int32_t pn = previous != nullptr ? wordsOf(previous, KorvaneFormatHistogram, beforeWords) : -1;
    r.buckets.resize(static_cast<size_t>(n));
    double count = 0, sum = 0;
    bool counted = true, summed = true;
    for (int32_t i = 0; i < n; ++i) {
        Bucket &b = r.buckets[size_t(i)];
        // Bounds belong to the channel and are copied in at each reading, since the resize above
        // may have added entries. Buckets past the known bounds have theirs cleared, which makes
        // percentile give nothing when it lands in one.
        if (size_t(i) < bounds.size()) {
            b.low = bounds[size_t(i)].low;
            b.high = bounds[size_t(i)].high;
        } else {
            b.low = b.high = std::nullopt;
        }
        // A histogram element holds its hits in word 0 and the sum of its values in word 3.
        const int64_t hits = wordAt(nowWords, cn, i, 0);
        const int64_t hitSum = wordAt(nowWords, cn, i, 3);
        std::optional<int64_t> h = known(hits), s = known(hitSum);
        if (previous != nullptr) {
            // A flag of its own for this bucket: r.reset may already be set by an earlier bucket
            // and would wrongly make this one's sum count as restarted.
            bool reset = false;
            h = growth(wordAt(beforeWords, pn, i, 0), hits, reset);
            // The hits decide how the sum is read. Without a growth in hits the sum is unknown,
            // and with no new hits it is 0. After a reset the later sum is taken whole, to match
            // the hits: hits 100 then 5 and sums 4000 then 250 give 5 and 250. Otherwise the sum
            // grows as a counter of its own.
            if (!h) s = std::nullopt;
            else if (*h == 0) s = 0;
            else if (reset) s = known(hitSum);
            else s = growth(wordAt(beforeWords, pn, i, 3), hitSum, reset);
            r.reset = r.reset || reset;
        }
        b.count = h ? Number(double(*h)) : Number();
        b.sum = baseOf(s, scale);
        if (h) count += double(*h);
        else counted = false;
        // A bucket without hits adds nothing to the total, so a missing sum in it must not make
        // the whole sum unknown.
        if (h && *h == 0) continue;
        if (b.sum) sum += *b.sum;
        else summed = false;
    }
    // The totals are given only when complete: one bucket without a count withholds both, and one
    // with hits but no sum withholds the sum. A histogram without buckets has a count and sum of
    // 0.
    if (counted) r.count = count;
    if (counted && summed) r.sum = sum;
    if (previous != nullptr) r.countRate = per(r.count, r.seconds);
}

void readArray(const Identity &id, const UnitScale &scale, Reading &r, VylDictionaryRef previous,
               VylDictionaryRef current, std::vector<int64_t> &nowWords, std::vector<int64_t> &beforeWords) {
    // Values as KorvaneArrayGetValueAtIndex gives them: four per element, NoValue beyond them.
    const int32_t cn = wordsOf(current, KorvaneFormatArray, nowWords);
    const int32_t pn = previous != nullptr ? wordsOf(previous, KorvaneFormatArray, beforeWords) : -1;
    const auto value = [](const std::vector<int64_t> &words, int32_t elements, int32_t k) {
        // The limit is the number of words this sample gave, not the vector's size, because the
        // vector may still hold words of a longer channel. A failed read, with elements at -1,
        // gives NoValue for each index.
        return k >= 0 && k < elements * 4 ? words[size_t(k)] : NoValue;
    };
    // Two elements make 8 words; when the last two hold no value, n drops to 6. At most three are
    // dropped, so an element with four empty words still leaves one entry.
    int32_t n = std::max(cn, 0) * 4;
    // The last element's unused words are padding.
    for (int32_t pad = 0; pad < 3 && n > 0 && value(nowWords, cn, n - 1) == NoValue; ++pad) --n;
    r.values.resize(size_t(n));
    const bool counter = previous != nullptr && id.kind == Kind::Counter;
    // Levels and readings of one sample get empty vectors here instead of vectors of missing
    // values. Code that walks `values` must therefore check the size of `changes` and `rates`
    // before using the same index.
    r.changes.resize(counter ? size_t(n) : 0);
    r.rates.resize(counter ? size_t(n) : 0);
    for (int32_t k = 0; k < n; ++k) {
        const int64_t now = value(nowWords, cn, k);
        r.values[size_t(k)] = scaled(now, scale);
        if (!counter) continue;
        // An index that the previous sample does not reach reads as NoValue, so a value that is
        // new in this interval has no change and no rate.
        r.changes[size_t(k)] = baseOf(growth(value(beforeWords, pn, k), now, r.reset), scale);
        r.rates[size_t(k)] = per(r.changes[size_t(k)], r.seconds);
    }
}

// Bucket bounds of a histogram channel in base units (buckets beyond the configured ones have none).
std::vector<Bucket> boundsOf(VylDictionaryRef channel, uint64_t unit) {
    std::vector<Bucket> out;
    const int32_t n = KorvaneHistogramGetBucketCount(channel);
    for (int32_t i = 0; i < n; ++i) {
        int64_t low = 0, high = 0;
        Bucket b;
        // A bucket whose bounds cannot be had is still added, with empty ones, so that position i
        // here remains bucket i of the samples.
        if (KorvaneHistogramGetBucketBounds(channel, i, &low, &high) == KorvaneStatusOK) {
            b.low = toBase(low, unit);
            b.high = toBase(high, unit);
        }
        out.push_back(b);
    }
    return out;
}

}  // namespace

const char *kindName(Kind kind) noexcept { return kind == Kind::Level ? "level" : "counter"; }

const char *formatName(uint8_t format) noexcept {
    switch (format) {
        case KorvaneFormatSimple: return "simple";
        case KorvaneFormatState: return "state";
        case KorvaneFormatHistogram: return "histogram";
        case KorvaneFormatArray: return "array";
        default: return "none";
    }
}

std::string textOf(VylStringRef string) {
    VylIndex length = 0;
    const char *bytes = VylStringGetUTF8Bytes(string, &length);
    // The length is passed on explicitly, so the text is not cut at a zero byte inside it.
    return bytes ? std::string(bytes, static_cast<size_t>(length)) : std::string();
}

std::string reasonOf(VylErrorRef error, const char *fallback) {
    if (error == nullptr) return fallback;
    // The failure reason is preferred, then the general description, and the fallback serves when
    // the error offers neither.
    vyl::Ref<VylStringRef> reason(VylErrorCopyFailureReason(error));
    if (!reason) reason.reset(VylErrorCopyDescription(error));
    return reason ? textOf(reason.get()) : std::string(fallback);
}

std::vector<std::pair<int64_t, std::string>> stateNamesOf(VylDictionaryRef channel) {
    std::vector<std::pair<int64_t, std::string>> names;
    if (channel == nullptr) return names;
    const void *info = VylDictionaryGetValue(channel, VYLSTR(kQelLegendChannelInfoKey));
    // The list sits in the channel's info dictionary as pairs of ID and name. A container of the
    // wrong type ends the search with no names, while a bad pair further down is skipped and the
    // others are kept.
    if (info == nullptr || VylGetTypeID(info) != VylDictionaryGetTypeID()) return names;
    const void *list = VylDictionaryGetValue(static_cast<VylDictionaryRef>(info), VYLSTR(kQelLegendStateNamesKey));
    if (list == nullptr || VylGetTypeID(list) != VylArrayGetTypeID()) return names;
    const VylIndex n = VylArrayGetCount(static_cast<VylArrayRef>(list));
    for (VylIndex i = 0; i < n; ++i) {
        const void *pair = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(list), i);
        if (pair == nullptr || VylGetTypeID(pair) != VylArrayGetTypeID() ||
            VylArrayGetCount(static_cast<VylArrayRef>(pair)) < 2)
            continue;
        const void *id = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(pair), 0);
        const void *name = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(pair), 1);
        int64_t value = 0;
        if (id == nullptr || VylGetTypeID(id) != VylNumberGetTypeID() || name == nullptr ||
            VylGetTypeID(name) != VylStringGetTypeID() ||
            !VylNumberGetValue(static_cast<VylNumberRef>(id), kVylNumberSInt64Type, &value))
            continue;
        std::string text = textOf(static_cast<VylStringRef>(name));
        // The first name given for an ID wins, and empty names are left out so that nameState can
        // go on to its other sources.
        if (!text.empty() && stateNameFor(names, value) == nullptr) names.emplace_back(value, std::move(text));
    }
    return names;
}

std::vector<std::pair<std::string, std::string>> channelTextsOf(VylDictionaryRef channel, int64_t channelID) {
    std::vector<std::pair<std::string, std::string>> texts;
    if (channel == nullptr) return texts;
    const void *info = VylDictionaryGetValue(channel, VYLSTR(kQelLegendChannelInfoKey));
    if (info == nullptr || VylGetTypeID(info) != VylDictionaryGetTypeID()) return texts;
    const auto arrayAt = [&](VylStringRef key) -> VylArrayRef {
        const void *value = VylDictionaryGetValue(static_cast<VylDictionaryRef>(info), key);
        return value != nullptr && VylGetTypeID(value) == VylArrayGetTypeID() ? static_cast<VylArrayRef>(value) : nullptr;
    };
    // The texts are laid out as a table: one list names the columns, and each row starts with a
    // channel ID followed by that channel's texts. Both lists are needed to pair a text with its
    // name.
    VylArrayRef names = arrayAt(VYLSTR(kQelLegendChannelTextNamesKey)), rows = arrayAt(VYLSTR(kQelLegendChannelTextsKey));
    if (names == nullptr || rows == nullptr) return texts;
    const auto idOf = [](const void *row, int64_t &id) {
        if (row == nullptr || VylGetTypeID(row) != VylArrayGetTypeID() || VylArrayGetCount(static_cast<VylArrayRef>(row)) < 1)
            return false;
        const void *number = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(row), 0);
        return number != nullptr && VylGetTypeID(number) == VylNumberGetTypeID() &&
               VylNumberGetValue(static_cast<VylNumberRef>(number), kVylNumberSInt64Type, &id);
    };
    // Rows come in ascending channel ID order: a binary search, which a malformed row ends.
    VylIndex low = 0, high = VylArrayGetCount(rows);
    while (low < high) {
        const VylIndex mid = low + (high - low) / 2;
        const void *row = VylArrayGetValueAtIndex(rows, mid);
        int64_t id = 0;
        if (!idOf(row, id)) return texts;
        if (id < channelID) {
            low = mid + 1;
        } else if (id > channelID) {
            high = mid;
        } else {
            // A row holds one entry more than its texts, the ID in front. With 3 names and a row
            // of 3 entries, 2 texts are read. idOf has made sure of at least one entry, so this
            // does not go below zero.
            const VylIndex n = std::min(VylArrayGetCount(names), VylArrayGetCount(static_cast<VylArrayRef>(row)) - 1);
            for (VylIndex i = 0; i < n; ++i) {
                const void *name = VylArrayGetValueAtIndex(names, i);
                // Shifted by one to step over the ID: name 0 belongs to entry 1 of the row.
                const void *text = VylArrayGetValueAtIndex(static_cast<VylArrayRef>(row), i + 1);
                if (name == nullptr || text == nullptr || VylGetTypeID(name) != VylStringGetTypeID() ||
                    VylGetTypeID(text) != VylStringGetTypeID())
                    continue;
                std::string value = textOf(static_cast<VylStringRef>(text));
                if (!value.empty()) texts.emplace_back(textOf(static_cast<VylStringRef>(name)), std::move(value));
            }
            return texts;
        }
    }
    return texts;
}

// The result points into `names` and is good only until that vector changes. Null means that the
// ID has no name there.
const std::string *stateNameFor(const std::vector<std::pair<int64_t, std::string>> &names, int64_t id) noexcept {
    for (const auto &[stateID, name] : names)
        if (stateID == id) return &name;
    return nullptr;
}

const char *baseLabel(uint64_t unit) noexcept {
    const char *label = valueUnitLabel(unit);
    return label ? label : "??";
}

uint64_t baseUnitOf(uint64_t unit) noexcept { return valueUnitOf(unit); }

// Works as scaled does but looks up the base unit at each call and converts zero like other
// values. The Table constructor depends on that, as it gets the stored zero of a UnitScale from
// here.
Number toBase(int64_t value, uint64_t unit) noexcept {
    if (value == NoValue) return std::nullopt;
    if (unit == NoUnit) return double(value);
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const double converted = KorvaneScaleValue(magnitude, unit, baseUnitOf(unit));
    if (std::isnan(converted)) return std::nullopt;
    return value < 0 ? -converted : converted;
}

Number Reading::percentile(double q) const {
    // The test is phrased so that a NaN q fails it too. Without hits there is nothing to rank, so
    // the result is empty.
    if (!(q >= 0 && q <= 1) || !count || *count <= 0) return std::nullopt;
    // The rank is a position among the hits, placed within its bucket as if the hits were spread
    // evenly. With 10 hits in 0 to 10 and 30 in 10 to 20, q 0.5 gives rank 20, a third of the way
    // into the second bucket: about 13.3.
    const double rank = q * *count;
    double below = 0;
    for (const Bucket &b : buckets) {
        const double hits = b.count.value_or(0);
        // Skipping empty buckets makes q 0 give the lower bound of the first bucket with hits, and
        // keeps the division below away from zero.
        if (hits <= 0) continue;
        if (below + hits >= rank) {
            if (!b.low || !b.high) return std::nullopt;
            const double into = std::clamp((rank - below) / hits, 0.0, 1.0);
            return *b.low + (*b.high - *b.low) * into;
        }
        below += hits;
    }
    return std::nullopt;
}

Number Reading::maxBucket() const {
    // Searches from the last bucket down, which relies on buckets in ascending order. The result
    // is the upper bound of the highest bucket hit, a limit on the largest value and not the value
    // itself.
    for (auto b = buckets.rbegin(); b != buckets.rend(); ++b)
        if (b->count.value_or(0) > 0) return b->high;
    return std::nullopt;
}

Number Reading::mean() const {
    if (!count || !sum || !(*count > 0)) return std::nullopt;
    return *sum / *count;
}

Table::Table(VylDictionaryRef channels) {
    walk(channels, [this](VylMutableDictionaryRef record) {
        Channel c{identify(record), Reading{}};
        if (c.identity.format == KorvaneFormatHistogram) c.reading.buckets = boundsOf(record, c.identity.unit);
        // The size before the push is the index this channel is about to get. Keys carry it
        // because sorting them parts their order from that of channels_.
        keys_.push_back({c.identity.driverID, c.identity.channelID, channels_.size()});
        channels_.push_back(std::move(c));
    });
    std::sort(keys_.begin(), keys_.end(), [](const Key &a, const Key &b) {
        return a.driverID != b.driverID ? a.driverID < b.driverID : a.channelID < b.channelID;
    });
    // Once sorted, equal keys are neighbours, so comparing adjacent ones finds any duplicate. The
    // result decides whether collect may use its shortcut.
    uniqueKeys_ = std::adjacent_find(keys_.begin(), keys_.end(), [](const Key &a, const Key &b) {
                      return a.driverID == b.driverID && a.channelID == b.channelID;
                  }) == keys_.end();
    // bounds_ and scales_ run parallel to channels_ and are used with the same index. The bounds
    // are kept apart from the reading because readHistogram resizes and rewrites its buckets.
    bounds_.resize(channels_.size());
    scales_.reserve(channels_.size());
    for (const Channel &c : channels_)
        scales_.push_back({c.identity.unit, baseUnitOf(c.identity.unit), toBase(0, c.identity.unit)});
    for (size_t i = 0; i < channels_.size(); ++i) bounds_[i] = channels_[i].reading.buckets;
}

size_t Table::find(int64_t driverID, int64_t channelID) const noexcept {
    auto at = std::lower_bound(keys_.begin(), keys_.end(), Key{driverID, channelID, 0}, [](const Key &a, const Key &b) {
        return a.driverID != b.driverID ? a.driverID < b.driverID : a.channelID < b.channelID;
    });
    // The number of channels stands for "not found", so callers must compare the result with it
    // before indexing.
    if (at == keys_.end() || at->driverID != driverID || at->channelID != channelID) return channels_.size();
    return at->index;
}

void Table::collect(VylDictionaryRef samples, std::vector<VylDictionaryRef> &into) {
    // Channels that the samples lack stay null, which read takes as not present. The entries are
    // bare pointers to the records, so the samples must stay alive while they are used.
    into.assign(channels_.size(), nullptr);
    if (samples == nullptr) return;
    // Samples come in the table's own order: the channel after the last one found is tried
    // first (only when no two channels share IDs, so that the search would find the same one).
    size_t next = 0;
    walk(samples, [this, &into, &next](VylMutableDictionaryRef record) {
        const int64_t driverID = KorvaneChannelGetDriverID(record), channelID = KorvaneChannelGetChannelID(record);
        // For a table of A, B and C and samples of A and C, the guess after A is B; it does not
        // match, so the search finds C and the guess moves on behind it.
        size_t i = next;
        if (!uniqueKeys_ || i >= channels_.size() || channels_[i].identity.driverID != driverID ||
            channels_[i].identity.channelID != channelID)
            i = find(driverID, channelID);
        // A record for a channel the table does not have comes back as the size and is passed
        // over, without moving the guess.
        if (i < into.size()) {
            into[i] = record;
            next = i + 1;
        }
    });
}

void Table::read(VylDictionaryRef current) { read(nullptr, current, 0); }

void Table::read(VylDictionaryRef previous, VylDictionaryRef current, double seconds) {
    const bool interval = previous != nullptr;
    if (interval) collect(previous, previous_);
    collect(current, current_);
    for (size_t i = 0; i < channels_.size(); ++i) {
        Channel &c = channels_[i];
        Reading &r = c.reading;
        VylDictionaryRef now = current_[i];
        // previous_ is refilled only for an interval. In a reading of one sample it may hold
        // pointers from an earlier call, so it must not be looked at.
        VylDictionaryRef before = interval ? previous_[i] : nullptr;
        const uint8_t format = now ? KorvaneChannelGetFormat(now) : 0;
        // An interval needs the channel in both samples and in the same format, since the words of
        // two formats cannot be compared with each other.
        r.present = now != nullptr && (!interval || (before != nullptr && KorvaneChannelGetFormat(before) == format));
        r.interval = interval;
        // Cleared for each reading because growth only sets it; otherwise one reset would mark the
        // later readings as well.
        r.reset = false;
        r.seconds = interval ? seconds : 0;
        clearValues(r);
        // The vectors of a channel that is not present may still hold the entries of an earlier
        // reading, so `present` has to be checked before they are used.
        if (!r.present) continue;
        if (c.identity.format == 0 && format != 0) {
            // The channel's format was learned by sampling.
            c.identity.format = format;
            // The constructor fetches bounds only for channels already known as histograms, so
            // they have to be fetched here, before readHistogram needs them.
            if (format == KorvaneFormatHistogram) bounds_[i] = boundsOf(now, c.identity.unit);
        }
        // The sample's own format selects the reader, as it describes the elements about to be
        // read. A format without a reader marks the channel as not present.
        switch (format) {
            case KorvaneFormatSimple: readSimple(c.identity, scales_[i], r, before, now); break;
            case KorvaneFormatState:
                readStates(c.identity, scales_[i], r, before, now, nowWords_, beforeWords_);
                break;
            case KorvaneFormatHistogram:
                readHistogram(scales_[i], r, bounds_[i], before, now, nowWords_, beforeWords_);
                break;
            case KorvaneFormatArray:
                readArray(c.identity, scales_[i], r, before, now, nowWords_, beforeWords_);
                break;
            default: r.present = false; break;
        }
    }
}

}  // namespace korvane::readings
