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

/* A disk's request queue and a direction: the block map's key. The queue's disk is in the
 * queues map, written when the queue first completes a request of either direction. */
struct korvane_queue_key {
    unsigned long long queue; /* the struct request_queue's address */
    unsigned int op;          /* 0 read, 1 write */
    unsigned int pad;
};

#endif
