/* What the latency programs and their loader share: the histogram in the maps. Plain C, read by
 * the BPF programs (clang -target bpf) and by the loader. */
#ifndef KORVANE_BPF_LATENCY_H
#define KORVANE_BPF_LATENCY_H

/* Buckets of microseconds: bucket 0 holds 0 to 1 us, bucket i above 0 holds (2^(i-1), 2^i] us,
 * so the last (24) ends at 2^24 us, about 16.8 s; longer waits are counted in it too. */
#define KORVANE_LATENCY_BUCKETS 25

struct korvane_latency_bucket {
    unsigned long long hits, sum, min, max; /* microseconds, except hits */
};

struct korvane_latency_histogram {
    struct korvane_latency_bucket buckets[KORVANE_LATENCY_BUCKETS];
};

/* The disks the block program tells apart (its histograms are slot * 2 + direction). */
#define KORVANE_LATENCY_DISKS 128

/* A request queue's disk (major << 20 | minor) and its slot: the block queues map's value, by
 * the struct request_queue's address, written when the queue first completes a request. */
struct korvane_queue {
    unsigned int dev;
    unsigned int slot;
};

#endif
