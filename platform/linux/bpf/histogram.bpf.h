/* Adding one wait to a histogram of the maps (see latency.h). */
#ifndef KORVANE_BPF_HISTOGRAM_H
#define KORVANE_BPF_HISTOGRAM_H

#include "latency.h"

/* The bucket of a wait of `us` microseconds: 0 for up to 1, else ceil(log2(us)), at most the
 * last. */
static __always_inline __u32 latency_bucket(__u64 us)
{
    __u64 v;
    __u32 r = 0, s;

    if (us <= 1)
        return 0;
    v = us - 1; /* floor(log2(us - 1)) + 1 == ceil(log2(us)) */
    s = (v > 0xFFFFFFFFull) << 5; v >>= s; r |= s;
    s = (v > 0xFFFF) << 4; v >>= s; r |= s;
    s = (v > 0xFF) << 3; v >>= s; r |= s;
    s = (v > 0xF) << 2; v >>= s; r |= s;
    s = (v > 0x3) << 1; v >>= s; r |= s;
    r |= (__u32)(v >> 1);
    r += 1;
    return r < KORVANE_LATENCY_BUCKETS ? r : KORVANE_LATENCY_BUCKETS - 1;
}

/* The histogram is written by one CPU at a time (a per-CPU value, or the slot of the CPU that
 * runs the program), so plain stores do. */
static __always_inline void latency_add(struct korvane_latency_histogram *h, __u64 ns)
{
    __u64 us = ns / 1000;
    __u32 i = latency_bucket(us);
    struct korvane_latency_bucket *b;

    if (i >= KORVANE_LATENCY_BUCKETS)
        return;
    b = &h->buckets[i];
    if (b->hits == 0 || us < b->min)
        b->min = us;
    if (us > b->max)
        b->max = us;
    b->hits += 1;
    b->sum += us;
}

#endif
