// Test sinks for the sources' parsers: they keep every row or set handed over, in order.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "linux/sources/sources.h"

namespace linux_test {

struct Rows final : qel_linux::TableRows {
    explicit Rows(size_t width) : width(width) {}
    uint64_t *row(std::string_view name) override {
        names.emplace_back(name);
        values.emplace_back(width, qel_linux::Absent);
        return values.back().data();
    }
    // The values of a row by name, Absent fields left out at the end.
    std::vector<uint64_t> of(const std::string &name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) {
                std::vector<uint64_t> v = values[i];
                while (!v.empty() && v.back() == qel_linux::Absent) v.pop_back();
                return v;
            }
        return {};
    }
    size_t width;
    std::vector<std::string> names;
    std::vector<std::vector<uint64_t>> values;
};

struct Sets final : qel_linux::TableRows {
    struct Set {
        std::string name;
        uint64_t id;
        std::vector<uint64_t> ids, entries, residency;
    };
    explicit Sets(size_t extraCount = 0) : extraRow(extraCount, qel_linux::Absent) {}
    bool set(std::string_view name, uint64_t id, uint32_t states, qel_linux::StateValues &values) override {
        sets.push_back({std::string(name), id, std::vector<uint64_t>(states), std::vector<uint64_t>(states),
                        std::vector<uint64_t>(states)});
        values = {sets.back().ids.data(), sets.back().entries.data(), sets.back().residency.data()};
        return true;
    }
    uint64_t *row(std::string_view) override { return extraRow.data(); }
    std::vector<Set> sets;
    std::vector<uint64_t> extraRow;
};

// One row of N words for a keyed parser (Absent until it writes them) and its memo, whose index
// knows only `keys`: field k for keys[k].
template <size_t N>
struct KeyedRow {
    explicit KeyedRow(const char *const (&keys)[N]) {
        static const qel_linux::Field fields[N] = {};
        memo.index.emplace(fields, N, keys);
        reset();
    }
    void reset() { std::fill(std::begin(words), std::end(words), qel_linux::Absent); }
    std::vector<uint64_t> values() const { return {std::begin(words), std::end(words)}; }

    uint64_t words[N];
    qel_linux::RowAt at{words};
    qel_linux::Memo memo;
};

}  // namespace linux_test
