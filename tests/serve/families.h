// The families of an exposition and those the README's table of families names, for the tests
// that keep the table complete.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace serve_test {

// The families of a text exposition, by their TYPE lines.
inline std::set<std::string> familiesOf(const std::string &exposition) {
    std::set<std::string> names;
    for (size_t at = exposition.find("# TYPE "); at != std::string::npos; at = exposition.find("# TYPE ", at + 1)) {
        const size_t start = at + 7, end = exposition.find(' ', start);
        names.insert(exposition.substr(start, end - start));
    }
    return names;
}

// The families the README's table of families names: the first cell of each of its rows.
inline std::set<std::string> readmeFamilies() {
    std::ifstream readme((std::filesystem::path(KORVANE_TEST_DATA) / "../../../README.md").lexically_normal());
    std::set<std::string> names;
    bool inTable = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("### ", 0) == 0) inTable = line == "### Families and their node_exporter counterparts";
        if (!inTable || line.rfind("| `", 0) != 0) continue;
        const size_t end = line.find('`', 3);
        if (end != std::string::npos) names.insert(line.substr(3, end - 3));
    }
    return names;
}

// The names of `names` that are not in `known`, one a line.
inline std::string missingFrom(const std::set<std::string> &names, const std::set<std::string> &known) {
    std::string out;
    for (const std::string &name : names)
        if (!known.count(name)) out += name + "\n";
    return out;
}

}  // namespace serve_test
