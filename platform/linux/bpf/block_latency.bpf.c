// Block I/O latency: the time from a request's issue to the driver to its completion, in a
// histogram per disk and direction (reads and writes; other operations are not counted).
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "histogram.bpf.h"

char LICENSE[] SEC("license") = "GPL";

// Requests in flight: issue time (0: none in flight) by request. Requests are preallocated by
// their queues, so their addresses come back: entries stay, and issues and completions only look
// up and store (an insert and a delete per request cost several times more). A full map leaves
// the requests it cannot hold unmeasured.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 32768);
    __type(key, __u64);
    __type(value, __u64);
} issued SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
    __uint(max_entries, 1024);
    __type(key, struct korvane_queue_key);
    __type(value, struct korvane_latency_histogram);
} block_latency SEC(".maps");

// Each queue's disk (major << 20 | minor), so that a completion reads no more than its request.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 512);
    __type(key, __u64);
    __type(value, __u32);
} queues SEC(".maps");

// Zeroes to insert a disk's first histogram from (too large for the BPF stack).
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct korvane_latency_histogram);
} zero SEC(".maps");

#define KORVANE_REQ_OP_MASK 0xff

SEC("raw_tp/block_rq_issue")
int BPF_PROG(block_issue, struct request *rq)
{
    __u64 key = (__u64)rq, now = bpf_ktime_get_ns(), *since;

    since = bpf_map_lookup_elem(&issued, &key);
    if (since)
        *since = now;
    else
        bpf_map_update_elem(&issued, &key, &now, BPF_NOEXIST);
    return 0;
}

SEC("raw_tp/block_rq_complete")
int BPF_PROG(block_complete, struct request *rq)
{
    __u64 key = (__u64)rq, *start, delta, head[4];
    struct korvane_latency_histogram *h;
    struct korvane_queue_key queue = {};
    struct request_queue *q;
    struct gendisk *gd;
    __u32 op, dev, zeroKey = 0;
    const __u32 atQueue = bpf_core_field_offset(struct request, q);
    const __u32 atFlags = bpf_core_field_offset(struct request, cmd_flags);

    start = bpf_map_lookup_elem(&issued, &key);
    if (!start || *start == 0)
        return 0;
    delta = bpf_ktime_get_ns() - *start;
    *start = 0;
    // The queue and the flags lead the request: one read for both where they do.
    if (atQueue % 8 == 0 && atQueue + 8 <= sizeof head && atFlags % 4 == 0 && atFlags + 4 <= sizeof head) {
        if (bpf_probe_read_kernel(head, sizeof head, rq))
            return 0;
        q = (struct request_queue *)head[atQueue / 8];
        op = ((__u32 *)head)[atFlags / 4] & KORVANE_REQ_OP_MASK;
    } else {
        q = BPF_CORE_READ(rq, q);
        op = BPF_CORE_READ(rq, cmd_flags) & KORVANE_REQ_OP_MASK;
    }
    if (op > 1 || !q)
        return 0;
    queue.queue = (__u64)q;
    queue.op = op;
    h = bpf_map_lookup_elem(&block_latency, &queue);
    if (!h) {
        struct korvane_latency_histogram *z = bpf_map_lookup_elem(&zero, &zeroKey);

        gd = BPF_CORE_READ(q, disk);
        if (!z || !gd)
            return 0;
        dev = ((__u32)BPF_CORE_READ(gd, major) << 20) | (__u32)BPF_CORE_READ(gd, first_minor);
        bpf_map_update_elem(&queues, &queue.queue, &dev, BPF_ANY);
        bpf_map_update_elem(&block_latency, &queue, z, BPF_NOEXIST);
        h = bpf_map_lookup_elem(&block_latency, &queue);
        if (!h)
            return 0;
    }
    latency_add(h, delta);
    return 0;
}
