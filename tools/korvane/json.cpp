// Processed samples as JSON, one object per interval.
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>

#include "tool.h"

namespace korvane_tool {

namespace {

using nlohmann::json;

json toJson(VylTypeRef value, int depth);

struct ObjectBuilder {
    json *object;
    int depth;
    bool failed = false;
};

// Called from the runtime's enumeration, which nothing may throw through.
void addEntry(const void *key, const void *value, void *context) noexcept {
    auto *builder = static_cast<ObjectBuilder *>(context);
    if (builder->failed) return;
    VylStringRef text = VylGetTypeID(key) == VylStringGetTypeID() ? nullptr : VylCopyDescription(key);
    try {
        const std::string name = textOf(text ? text : static_cast<VylStringRef>(key));
        (*builder->object)[name] = toJson(value, builder->depth + 1);
    } catch (...) {
        builder->failed = true;
    }
    VylRelease(text);
}

json toJson(VylTypeRef value, int depth) {
    if (value == nullptr || depth > 64) return nullptr;
    const VylTypeID type = VylGetTypeID(value);
    if (type == VylStringGetTypeID()) return textOf(static_cast<VylStringRef>(value));
    if (type == VylBooleanGetTypeID()) return VylBooleanGetValue(static_cast<VylBooleanRef>(value));
    if (type == VylNumberGetTypeID()) {
        auto number = static_cast<VylNumberRef>(value);
        if (VylNumberIsFloatType(number)) {
            double d = 0;
            VylNumberGetValue(number, kVylNumberDoubleType, &d);
            return std::isfinite(d) ? json(d) : json(nullptr);
        }
        int64_t i = 0;
        VylNumberGetValue(number, kVylNumberSInt64Type, &i);
        return i;
    }
    if (type == VylArrayGetTypeID()) {
        auto array = static_cast<VylArrayRef>(value);
        json out = json::array();
        for (VylIndex i = 0, n = VylArrayGetCount(array); i < n; ++i)
            out.push_back(toJson(VylArrayGetValueAtIndex(array, i), depth + 1));
        return out;
    }
    if (type == VylDictionaryGetTypeID()) {
        json out = json::object();
        ObjectBuilder builder{&out, depth};
        VylDictionaryApplyFunction(static_cast<VylDictionaryRef>(value), addEntry, &builder);
        if (builder.failed) throw std::bad_alloc();
        return out;
    }
    VylStringRef text = VylCopyDescription(value);
    json out = textOf(text);
    VylRelease(text);
    return out;
}

}  // namespace

std::string processedToJson(VylDictionaryRef processed, const std::string &time, double interval) {
    json line = json::object();
    line["time"] = time;
    line["interval"] = interval;
    line["samples"] = toJson(processed, 0);
    return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace korvane_tool
