// Fuzzes the taskstats exit records' parser as the listener calls it: the input's first two
// bytes are the family ID (little-endian), the rest one datagram, split into its netlink
// messages, each parsed into a fixed pair of records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "linux/sources/process_exits.h"

using namespace qel_linux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint16_t family = uint16_t(data[0] | data[1] << 8);
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    TaskExit exits[MaxExitsPerMessage];
    size_t count = 0;
    for (std::string_view m = nextNetlinkMessage(rest); !m.empty(); m = nextNetlinkMessage(rest))
        (void)parseTaskstatsMessage(m, family, exits, count);
    // A message cut short is parsed too (the listener never hands one, the parser must refuse it).
    (void)parseTaskstatsMessage(std::string_view(reinterpret_cast<const char *>(data) + 2, size - 2), family, exits,
                                count);
    return 0;
}
