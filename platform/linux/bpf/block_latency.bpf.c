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
    __type(key, struct korvane_disk_key);
    __type(value, struct korvane_latency_histogram);
} block_latency SEC(".maps");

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
    __u64 key = (__u64)rq, *start, delta;
    struct korvane_latency_histogram *h;
    struct korvane_disk_key disk;
    struct gendisk *gd;
    __u32 op, zeroKey = 0;

    start = bpf_map_lookup_elem(&issued, &key);
    if (!start || *start == 0)
        return 0;
    delta = bpf_ktime_get_ns() - *start;
    *start = 0;
    op = BPF_CORE_READ(rq, cmd_flags) & KORVANE_REQ_OP_MASK;
    if (op > 1)
        return 0;
    gd = BPF_CORE_READ(rq, q, disk);
    if (!gd)
        return 0;
    disk.dev = ((__u32)BPF_CORE_READ(gd, major) << 20) | (__u32)BPF_CORE_READ(gd, first_minor);
    disk.op = op;
    h = bpf_map_lookup_elem(&block_latency, &disk);
    if (!h) {
        struct korvane_latency_histogram *z = bpf_map_lookup_elem(&zero, &zeroKey);

        if (!z)
            return 0;
        bpf_map_update_elem(&block_latency, &disk, z, BPF_NOEXIST);
        h = bpf_map_lookup_elem(&block_latency, &disk);
        if (!h)
            return 0;
    }
    latency_add(h, delta);
    return 0;
}
