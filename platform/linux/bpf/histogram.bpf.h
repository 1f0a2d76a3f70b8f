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

/* Waits in progress, one word per slot of an array indexed by a hash of the waiting object's
 * address (a request, a task): the wait's start in the low 44 bits of the clock (waits up to
 * about 4.8 hours) under 20 more bits of the hash, so that the wait's end recognises its own
 * object in one atomic word without reading the object. Array lookups are compiled inline. An
 * object whose slot another waiting object took is left unmeasured (rare: few waits are in
 * progress at once among 65,536 slots). 0 is a free slot. */
#define KORVANE_WAIT_BITS 16
#define KORVANE_WAIT_SLOTS (1u << KORVANE_WAIT_BITS)
#define KORVANE_TIME_MASK ((1ull << 44) - 1)

static __always_inline __u64 wait_hash(const void *address)
{
    return (__u64)address * 0x9E3779B97F4A7C15ull;
}

static __always_inline __u32 wait_slot(__u64 hash)
{
    return hash >> (64 - KORVANE_WAIT_BITS);
}

static __always_inline __u64 wait_word(__u64 hash, __u64 now)
{
    return ((hash << KORVANE_WAIT_BITS) & ~KORVANE_TIME_MASK) | (now & KORVANE_TIME_MASK);
}

/* The wait's length when `word` holds this object's start, else 0 (not its wait, or none). */
static __always_inline __u64 wait_since(__u64 word, __u64 hash, __u64 now)
{
    if (word == 0 || ((word ^ (hash << KORVANE_WAIT_BITS)) & ~KORVANE_TIME_MASK) != 0)
        return 0;
    return (now - word) & KORVANE_TIME_MASK;
}

#endif
