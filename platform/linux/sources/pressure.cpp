// Pressure stall information from /proc/pressure/{cpu,memory,io,irq}: total stall time, some
// and full, in microseconds (counters), and the kernel's own averages over 10, 60 and 300
// seconds, as percentages with two decimals (levels).
#include <iterator>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

// The three averages of each kind must stay adjacent and in the order 10, 60, 300, since
// parsePressure reaches them by adding 0, 1 or 2 to SomeAvg10 or FullAvg10.
enum Column { Some, Full, SomeAvg10, SomeAvg60, SomeAvg300, FullAvg10, FullAvg60, FullAvg300, ColumnCount };
const Field Fields[ColumnCount] = {
    {"some", UnitMicroseconds},
    {"full", UnitMicroseconds},
    {"some avg10", UnitHundredths, Kind::Level},
    {"some avg60", UnitHundredths, Kind::Level},
    {"some avg300", UnitHundredths, Kind::Level},
    {"full avg10", UnitHundredths, Kind::Level},
    {"full avg60", UnitHundredths, Kind::Level},
    {"full avg300", UnitHundredths, Kind::Level},
};
const TableShape Shape = {"KorvanePressure", "Pressure", nullptr, CategoryPressure, Fields, ColumnCount};
// Each name serves both as the file name under /proc/pressure and as the name of the row.
const char *const Resources[] = {"cpu", "memory", "io", "irq"};
constexpr size_t ResourceCount = std::size(Resources);

class PressureSource final : public TableSource {
public:
    explicit PressureSource(const Root &root) {
        for (size_t r = 0; r < ResourceCount; ++r)
            files_[r] = File::whole(root.path(std::string("/proc/pressure/") + Resources[r]));
    }
    const TableShape &shape() const override { return Shape; }
    bool read(const Root &, TableRows &rows) override {
        bool any = false;
        for (size_t r = 0; r < ResourceCount; ++r) {
            const ReadResult result = files_[r].read(buffer_);
            // A resource whose file is missing gets no row. Any other failed read still gets its
            // row, without new values, and counts as present.
            if (result == ReadResult::Missing) continue;
            // The parser asks for the row named "", and RowAt makes that the row of this resource,
            // so one parser serves all four files.
            RowAt row(rows.row(Resources[r]));
            if (result == ReadResult::Ok) parsePressure(buffer_.view(), row, memo_);
            any = true;
        }
        // False only when all four files are missing.
        return any;
    }

private:
    File files_[ResourceCount];
    Buffer buffer_;
    Memo memo_;
};

}  // namespace

bool parsePressure(std::string_view text, TableRows &rows, Memo &) {
    uint64_t *row = rows.row("");
    Lines lines(text);
    Line line;
    bool any = false;
    while (lines.next(line)) {
        // "some avg10=0.28 avg60=0.40 avg300=0.11 total=1467263"
        const std::string_view kind = line.field();
        if (kind != "some" && kind != "full") continue;
        const bool full = kind == "full";
        uint64_t values[4];
        bool have[4] = {};
        const char *const keys[4] = {"avg10=", "avg60=", "avg300=", "total="};
        for (std::string_view f = line.field(); !f.empty(); f = line.field())
            for (int k = 0; k < 4; ++k) {
                const std::string_view key = keys[k];
                // The '=' is part of the key, so "avg10=" cannot match a longer name such as
                // "avg100=". A word shorter than the key just compares unequal.
                if (f.substr(0, key.size()) != key) continue;
                const std::string_view number = f.substr(key.size());
                // The total is a whole number, the averages are decimals kept in hundredths:
                // "avg10=0.28" gives 28. A number that does not parse leaves its flag false, so
                // its unset value is not used.
                have[k] = k == 3 ? parseCount(number, values[k]) : parseHundredths(number, values[k]);
            }
        if (!have[3]) continue;  // a line without its total is not believed
        row[full ? Full : Some] = values[3];
        // For "full avg60=0.40", k is 1 and the column FullAvg10 + 1, which is FullAvg60, gets 40.
        // An average that is absent or malformed is left out without losing the total.
        for (int k = 0; k < 3; ++k)
            if (have[k]) row[(full ? FullAvg10 : SomeAvg10) + k] = values[k];
        any = true;
    }
    // True once at least one line gave a total.
    return any;
}

std::unique_ptr<HostDriver> makePressureDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<PressureSource>(root));
}

}  // namespace qel_linux
