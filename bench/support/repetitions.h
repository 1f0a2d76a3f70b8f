// Benchmarks whose ratios take the fastest of several repetitions: five unless the command line
// says how many.
#pragma once

#include <cstring>
#include <vector>

namespace bench_support {

// The command line with "--benchmark_repetitions=5" added when it names no count; `args` holds
// the new argv, which lives as long as it does.
inline void defaultRepetitions(int &argc, char **&argv, std::vector<char *> &args) {
    static char five[] = "--benchmark_repetitions=5";
    args.assign(argv, argv + argc);
    bool given = false;
    for (char *a : args) given |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    if (!given) args.push_back(five);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
}

}  // namespace bench_support
