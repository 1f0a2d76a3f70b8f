// Block I/O latency: the time from a request's issue to the driver to its completion, in a
// histogram per disk and direction (reads and writes; other operations are not counted).
//
// Every map a traced event touches is an array, whose lookups the kernel compiles inline: an
// issue reads nothing of the request and makes no helper call but the clock; a completion reads
// the request's first words once. Hash maps are touched only the first time a CPU sees a queue.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "histogram.bpf.h"

char LICENSE[] SEC("license") = "GPL";

// Requests in flight (see histogram.bpf.h).
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, KORVANE_WAIT_SLOTS);
    __type(key, __u32);
    __type(value, __u64);
} inflight SEC(".maps");

// Each queue's disk and slot (see latency.h), written when the queue first completes a request.
// A slot is never given back: a host that added and removed more disks than it has slots stops
// measuring the newest.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_LATENCY_DISKS);
    __type(key, __u64);
    __type(value, struct korvane_queue);
} queues SEC(".maps");

// Each slot's queue: a slot is taken by inserting it here, which only one CPU can do.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, KORVANE_LATENCY_DISKS);
    __type(key, __u32);
    __type(value, __u64);
} owners SEC(".maps");

// Each CPU's recent queues and their slots, by a hash of the queue's address: a completion finds
// its disk here without a hash lookup. Written only by its CPU.
#define KORVANE_QUEUE_CACHE 16

struct queue_cached {
    __u64 queue;
    __u32 slot;
    __u32 pad;
};

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, KORVANE_QUEUE_CACHE);
    __type(key, __u32);
    __type(value, struct queue_cached);
} queue_cache SEC(".maps");

// The histograms: slot * 2 + direction, each CPU's own.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 2 * KORVANE_LATENCY_DISKS);
    __type(key, __u32);
    __type(value, struct korvane_latency_histogram);
} block_latency SEC(".maps");

#define KORVANE_REQ_OP_MASK 0xff

SEC("raw_tp/block_rq_issue")
int BPF_PROG(block_issue, struct request *rq)
{
    __u64 hash = wait_hash(rq), *word;
    __u32 slot = wait_slot(hash);

    word = bpf_map_lookup_elem(&inflight, &slot);
    if (word)
        *word = wait_word(hash, bpf_ktime_get_ns());
    return 0;
}

// The queue's slot, from this CPU's cache, else from the queues map, else handed out now (with
// the queue's disk read once); -1 when every slot is taken or the disk cannot be read.
static __always_inline int queue_slot(struct request_queue *q)
{
    __u64 queue = (__u64)q;
    __u32 index = wait_hash(q) >> (64 - 4);
    struct queue_cached *cached = bpf_map_lookup_elem(&queue_cache, &index);
    struct korvane_queue *known, fresh = {};
    struct gendisk *gd;

    if (!cached)
        return -1;
    if (cached->queue == queue)
        return cached->slot;
    known = bpf_map_lookup_elem(&queues, &queue);
    if (!known) {
        gd = BPF_CORE_READ(q, disk);
        if (!gd)
            return -1;
        fresh.dev = ((__u32)BPF_CORE_READ(gd, major) << 20) | (__u32)BPF_CORE_READ(gd, first_minor);
        // The first free slot from one the disk's number picks.
        fresh.slot = KORVANE_LATENCY_DISKS;
        for (__u32 i = 0; i < KORVANE_LATENCY_DISKS; i++) {
            __u32 s = (fresh.dev * 2654435761u + i) % KORVANE_LATENCY_DISKS;

            if (bpf_map_update_elem(&owners, &s, &queue, BPF_NOEXIST) == 0) {
                fresh.slot = s;
                break;
            }
        }
        if (fresh.slot >= KORVANE_LATENCY_DISKS)
            return -1;
        // Another CPU may have given the queue a slot meanwhile: its entry stays (this slot is
        // left unused).
        bpf_map_update_elem(&queues, &queue, &fresh, BPF_NOEXIST);
        known = bpf_map_lookup_elem(&queues, &queue);
        if (!known)
            return -1;
    }
    cached->queue = queue;
    cached->slot = known->slot;
    return known->slot;
}

// The first words of a request, read at once: the queue, the flags, the length left and the
// issue time the kernel keeps itself on queues that keep statistics (wbt, latency control,
// polling: most disks).
#define KORVANE_REQUEST_HEAD 128

SEC("raw_tp/block_rq_complete")
int BPF_PROG(block_complete, struct request *rq, blk_status_t error, unsigned int nr_bytes)
{
    __u64 hash = wait_hash(rq), *word, now = bpf_ktime_get_ns(), delta = 0, start;
    __u64 head[KORVANE_REQUEST_HEAD / 8];
    __u32 slot = wait_slot(hash), op, at, flags, left;
    struct korvane_latency_histogram *h;
    struct request_queue *q;
    int disk;
    const __u32 atQueue = bpf_core_field_offset(struct request, q);
    const __u32 atOp = bpf_core_field_offset(struct request, cmd_flags);
    const __u32 atFlags = bpf_core_field_offset(struct request, rq_flags);
    const __u32 atLength = bpf_core_field_offset(struct request, __data_len);
    const __u32 atStart = bpf_core_field_offset(struct request, io_start_time_ns);
    // The kernel's own issue time is used where its flag's number is known and the fields fit
    // the read; else the issue program's.
    const int own = bpf_core_enum_value_exists(enum rqf_flags, __RQF_STATS) && atQueue % 8 == 0 &&
                    atQueue + 8 <= sizeof head && atOp % 4 == 0 && atOp + 4 <= sizeof head &&
                    atFlags % 4 == 0 && atFlags + 4 <= sizeof head && atLength % 4 == 0 &&
                    atLength + 4 <= sizeof head && atStart % 8 == 0 && atStart + 8 <= sizeof head;

    if (own) {
        if (bpf_probe_read_kernel(head, atStart + 8 <= 64 ? 64 : sizeof head, rq))
            return 0;
        q = (struct request_queue *)head[atQueue / 8];
        op = ((__u32 *)head)[atOp / 4] & KORVANE_REQ_OP_MASK;
        flags = ((__u32 *)head)[atFlags / 4];
        left = ((__u32 *)head)[atLength / 4];
        start = head[atStart / 8];
    } else {
        q = BPF_CORE_READ(rq, q);
        op = BPF_CORE_READ(rq, cmd_flags) & KORVANE_REQ_OP_MASK;
        flags = 0;
        left = BPF_CORE_READ(rq, __data_len);
        start = 0;
    }
    // A partial completion: the request is counted when its last part completes.
    if (nr_bytes < left)
        return 0;
    if (own && (flags >> bpf_core_enum_value(enum rqf_flags, __RQF_STATS)) & 1 && start != 0 && start < now) {
        delta = now - start;
    } else {
        word = bpf_map_lookup_elem(&inflight, &slot);
        if (!word)
            return 0;
        delta = wait_since(*word, hash, now);
        if (delta == 0)
            return 0;
        *word = 0;
    }
    if (op > 1 || !q)
        return 0;
    disk = queue_slot(q);
    if (disk < 0)
        return 0;
    at = (__u32)disk * 2 + op;
    h = bpf_map_lookup_elem(&block_latency, &at);
    if (h)
        latency_add(h, delta);
    return 0;
}
