// Network protocol counters from /proc/net/snmp and /proc/net/netstat: TCP opens, resets,
// retransmits and errors, the established connections (a level), the listen queue's
// overflows, and UDP datagrams and errors.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "linux/sources/sources.h"
#include "linux/text.h"

namespace qel_linux {

namespace {

#define TCP(name) {"TCP " name, UnitEvents, Kind::Counter, "TCP"}
#define UDP(name) {"UDP " name, UnitEvents, Kind::Counter, "UDP"}
const Field Fields[] = {
    TCP("active opens"),      TCP("passive opens"),        TCP("failed attempts"),
    TCP("established resets"), {"TCP established", UnitNone, Kind::Level, "TCP"},
    {"TCP segments in", UnitPackets, Kind::Counter, "TCP"}, {"TCP segments out", UnitPackets, Kind::Counter, "TCP"},
    {"TCP retransmitted segments", UnitPackets, Kind::Counter, "TCP"}, TCP("in errors"), TCP("resets sent"),
    TCP("listen overflows"),  TCP("listen drops"),         TCP("timeouts"),
    TCP("SYN retransmits"),
    {"UDP datagrams in", UnitPackets, Kind::Counter, "UDP"}, {"UDP datagrams out", UnitPackets, Kind::Counter, "UDP"},
    UDP("in errors"),         UDP("no port"),              UDP("receive buffer errors"),
    UDP("send buffer errors"),
};
#undef TCP
#undef UDP
constexpr size_t FieldCount = sizeof Fields / sizeof Fields[0];
// The files' keys of the fields: section and column name.
const char *const Keys[FieldCount] = {
    "Tcp:ActiveOpens",      "Tcp:PassiveOpens",     "Tcp:AttemptFails",     "Tcp:EstabResets",
    "Tcp:CurrEstab",        "Tcp:InSegs",           "Tcp:OutSegs",          "Tcp:RetransSegs",
    "Tcp:InErrs",           "Tcp:OutRsts",          "TcpExt:ListenOverflows", "TcpExt:ListenDrops",
    "TcpExt:TCPTimeouts",   "TcpExt:TCPSynRetrans", "Udp:InDatagrams",      "Udp:OutDatagrams",
    "Udp:InErrors",         "Udp:NoPorts",          "Udp:RcvbufErrors",     "Udp:SndbufErrors",
};
const TableShape Shape = {"KorvaneNetworkProtocols", "Network protocols", "", CategoryNetwork, Fields, FieldCount};

class ProtocolSource final : public TableSource {
public:
    explicit ProtocolSource(const Root &root)
        : files_{File::whole(root.path("/proc/net/snmp")), File::whole(root.path("/proc/net/netstat"))} {}
    const TableShape &shape() const override { return Shape; }
    bool read(const Root &, TableRows &rows) override {
        // Both files fill the one row.
        uint64_t *row = nullptr;
        bool any = false;
        for (size_t f = 0; f < 2; ++f) {
            if (files_[f].read(buffer_) != ReadResult::Ok) continue;
            RowAt at(row ? row : (row = rows.row("")));
            any |= parseNetSnmp(buffer_.view(), at, memos_[f]);
        }
        return any;
    }

private:
    File files_[2];  // snmp, netstat
    Buffer buffer_;
    Memo memos_[2];
};

}  // namespace

bool parseNetSnmp(std::string_view text, TableRows &rows, Memo &memo) {
    uint64_t *row = rows.row("");
    FieldIndex &index = memo.fieldIndex(Fields, FieldCount, Keys);
    // Each section is a line of names and a line of values: "Tcp: RtoAlgorithm RtoMin ..." then
    // "Tcp: 1 200 ...". A pair whose sections or widths differ is skipped.
    Lines lines(text);
    std::string_view names, values;
    size_t column = 0, pairs = 0;
    bool any = false;
    for (bool more = lines.next(names); more; more = lines.next(names)) {
        // A line that does not pair with the one before it may start the next pair.
        Line look, check;
        std::string_view section;
        while (lines.next(values)) {
            look = Line(names);
            check = Line(values);
            section = look.field();
            if (section.size() >= 2 && section.size() <= 32 && section.back() == ':' && check.field() == section)
                break;
            names = values;
            section = {};
        }
        if (section.empty()) break;
        // Both lines are walked together; what they give is kept only when they end together.
        struct Taken {
            int field;
            uint64_t value;
        };
        Taken taken[64];
        size_t count = 0;
        auto take = [&](int field, uint64_t v) {
            size_t t = 0;
            while (t < count && taken[t].field != field) ++t;  // a key given twice: the last one holds
            if (t == std::size(taken)) return;
            taken[t] = {field, v};
            count = std::max(count, t + 1);
        };
        const size_t first = column;
        // A line of names as it was at the last read keeps the field of each column: only the
        // values are walked.
        Memo::NamesLine *known = nullptr;
        if (pairs < memo.namesLines.size() && memo.namesLines[pairs].text == names) known = &memo.namesLines[pairs];
        const size_t pair = pairs++;
        bool together;
        if (known) {
            together = true;
            for (const int field : known->fields) {
                const std::string_view value = check.field();
                uint64_t v;
                if (value.empty()) {
                    together = false;
                    break;
                }
                if (field >= 0 && parseCount(value, v)) take(field, v);
            }
            together = together && check.atEnd();
            column += known->fields.size();
        } else {
            memo.lineFields.clear();
            char key[96];
            std::memcpy(key, section.data(), section.size());
            std::string_view name, value;
            for (; name = look.field(), value = check.field(), !name.empty() && !value.empty(); ++column) {
                int field = -1;
                if (name.size() <= sizeof key - section.size()) {
                    std::memcpy(key + section.size(), name.data(), name.size());
                    field = index.find(column, std::string_view(key, section.size() + name.size()));
                }
                memo.lineFields.push_back(field);
                uint64_t v;
                if (field >= 0 && parseCount(value, v)) take(field, v);
            }
            together = name.empty() && value.empty();
            if (together && pair <= memo.namesLines.size() && pair < 64) {
                if (pair == memo.namesLines.size()) memo.namesLines.emplace_back();
                memo.namesLines[pair].text.assign(names);
                memo.namesLines[pair].fields.assign(memo.lineFields.begin(), memo.lineFields.end());
            }
        }
        if (!together) {
            column = first;  // a pair of two widths gives nothing
            continue;
        }
        for (size_t t = 0; t < count; ++t) row[taken[t].field] = taken[t].value;
        any |= count > 0;
    }
    return any;
}

std::unique_ptr<HostDriver> makeNetworkProtocolDriver(const Root &root) {
    return makeTableDriver(root, std::make_unique<ProtocolSource>(root));
}

}  // namespace qel_linux
