// Sensors: the hwmon chips of /sys/class/hwmon (temperatures, fans, voltages, currents, power
// and energy, named by chip and label) and the thermal zones of /sys/class/thermal. Every
// attribute is read with one read: some hwmon drivers answer EAGAIN to a second one.
#include <string>
#include <vector>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

enum Column { Temperature, Fan, Voltage, Current, Power, Energy, Thermal, ColumnCount };
// Fans turn in revolutions per minute: hertz divided by 60.
constexpr uint64_t UnitRevolutionsPerMinute = QelUnitWord(kQelUnitHertz, QelScaleDividedBy(60));
const Field Fields[ColumnCount] = {
    {"", UnitMillicelsius, Kind::Level, "Temperature"},
    {"", UnitRevolutionsPerMinute, Kind::Level, "Fan"},
    {"", UnitMillivolts, Kind::Level, "Voltage"},
    {"", UnitMilliamperes, Kind::Level, "Current"},
    {"", UnitMicrowatts, Kind::Level, "Power"},
    {"", UnitMicrojoules, Kind::Counter, "Energy"},
    {"", UnitMillicelsius, Kind::Level, "Thermal zones"},
};
const TableShape Shape = {"KorvaneSensors", "Sensors", "", CategorySensors, Fields, ColumnCount};

// The hwmon attribute kinds: "<prefix><n>_input" (power also "<prefix><n>_average").
struct Attribute {
    const char *prefix;
    Column column;
};
const Attribute Attributes[] = {{"temp", Temperature}, {"fan", Fan},     {"in", Voltage},
                                {"curr", Current},     {"power", Power}, {"energy", Energy}};

// The column and channel number of an hwmon attribute file name, or false for other files.
bool attribute(std::string_view file, Column &column, std::string_view &stem) {
    for (const Attribute &a : Attributes) {
        const std::string_view prefix = a.prefix;
        if (file.substr(0, prefix.size()) != prefix) continue;
        const size_t underscore = file.find('_');
        uint64_t n;
        if (underscore == std::string_view::npos || !parseCount(file.substr(prefix.size(), underscore - prefix.size()), n))
            continue;
        const std::string_view suffix = file.substr(underscore);
        if (suffix != "_input" && !(a.column == Power && suffix == "_average")) continue;
        column = a.column;
        stem = file.substr(0, underscore);
        return true;
    }
    return false;
}

class SensorsSource final : public TableSource {
public:
    const TableShape &shape() const override { return Shape; }
    bool listsRows() const override { return false; }

    void scan(const Root &root) override {
        FileCarry carry;
        for (Sensor &sensor : sensors_) carry.put(std::move(sensor.file));
        sensors_.clear();
        const std::string hwmon = "/sys/class/hwmon/";
        const std::vector<std::string> chips = root.list(hwmon);
        std::vector<std::string> names;
        for (const std::string &chip : chips) {
            auto name = root.readLine(hwmon + chip + "/name");
            names.push_back(name && !name->empty() ? *name : chip);
        }
        for (size_t c = 0; c < chips.size(); ++c) {
            // Two chips of one name (two NVMe drives) are told apart by their directory.
            size_t same = 0;
            for (const std::string &n : names) same += n == names[c];
            const std::string chip = same > 1 ? channelName(names[c], "(" + chips[c] + ")") : names[c];
            const std::string dir = hwmon + chips[c] + "/";
            const std::vector<std::string> files = root.list(dir);
            for (const std::string &file : files) {
                Column column;
                std::string_view stem;
                if (!attribute(file, column, stem)) continue;
                // A power sensor with both files is read from _input.
                if (column == Power && file.size() > stem.size() + 1 && file.substr(stem.size()) == "_average") {
                    bool input = false;
                    for (const std::string &other : files) input |= other == std::string(stem) + "_input";
                    if (input) continue;
                }
                auto label = root.readLine(dir + std::string(stem) + "_label");
                sensors_.push_back({channelName(chip, label && !label->empty() ? *label : std::string(stem)),
                                    carry.take(root.path(dir + file)), column});
            }
        }
        const std::string thermal = "/sys/class/thermal/";
        for (const std::string &zone : root.list(thermal)) {
            if (zone.rfind("thermal_zone", 0) != 0) continue;
            auto type = root.readLine(thermal + zone + "/type");
            sensors_.push_back({channelName(type && !type->empty() ? *type : zone, "(" + zone + ")"),
                                carry.take(root.path(thermal + zone + "/temp")), Thermal});
        }
    }

    bool read(const Root &, TableRows &rows) override {
        for (Sensor &sensor : sensors_) {
            const ReadResult result = sensor.file.read(buffer_);
            if (result == ReadResult::Missing) continue;  // the chip or zone has left
            uint64_t *row = rows.row(sensor.name);
            int64_t value;
            if (result == ReadResult::Ok && parseSensorValue(buffer_.view(), value)) row[sensor.column] = uint64_t(value);
        }
        return !sensors_.empty();
    }

private:
    struct Sensor {
        std::string name;
        File file;
        Column column;
    };
    std::vector<Sensor> sensors_;
    Buffer buffer_;
};

}  // namespace

bool parseSensorValue(std::string_view text, int64_t &value) {
    Lines lines(text);
    Line line;
    return lines.next(line) && parseSigned(line.field(), value) && line.atEnd();
}

std::unique_ptr<HostDriver> makeSensorsDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<SensorsSource>());
}

}  // namespace qel_linux
