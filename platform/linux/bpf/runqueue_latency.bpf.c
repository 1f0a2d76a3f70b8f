// Run-queue latency: the time from a task's wakeup (or its preemption) to its running, in a
// histogram per CPU (the CPU it then runs on; the loader sums them for the host).
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "histogram.bpf.h"

char LICENSE[] SEC("license") = "GPL";

// Tasks waiting to run: since when (0: running), by thread ID. An entry is made at a thread's
// first wait and removed when it exits, so that waits and runs only look up and store (an insert
// and a delete per wait cost several times more); a full map leaves new threads unmeasured.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 65536);
    __type(key, __u32);
    __type(value, __u64);
} waking SEC(".maps");

// One histogram per CPU, written only by that CPU. The loader sets max_entries to the number of
// possible CPUs.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct korvane_latency_histogram);
} runqueue_latency SEC(".maps");

static __always_inline void enqueued(struct task_struct *p)
{
    __u32 pid = BPF_CORE_READ(p, pid);
    __u64 now, *since;

    if (pid == 0)
        return;
    now = bpf_ktime_get_ns();
    since = bpf_map_lookup_elem(&waking, &pid);
    if (since)
        *since = now;
    else
        bpf_map_update_elem(&waking, &pid, &now, BPF_NOEXIST);
}

SEC("raw_tp/sched_wakeup")
int BPF_PROG(sched_wakeup, struct task_struct *p)
{
    enqueued(p);
    return 0;
}

SEC("raw_tp/sched_wakeup_new")
int BPF_PROG(sched_wakeup_new, struct task_struct *p)
{
    enqueued(p);
    return 0;
}

SEC("raw_tp/sched_switch")
int BPF_PROG(sched_switch, bool preempt, struct task_struct *prev, struct task_struct *next)
{
    struct korvane_latency_histogram *h;
    __u32 pid, cpu;
    __u64 *start, delta;

    // A task preempted while runnable waits on the run queue again.
    if (BPF_CORE_READ(prev, __state) == 0)
        enqueued(prev);
    pid = BPF_CORE_READ(next, pid);
    start = bpf_map_lookup_elem(&waking, &pid);
    if (!start || *start == 0)
        return 0;
    delta = bpf_ktime_get_ns() - *start;
    *start = 0;
    cpu = bpf_get_smp_processor_id();
    h = bpf_map_lookup_elem(&runqueue_latency, &cpu);
    if (h)
        latency_add(h, delta);
    return 0;
}

SEC("raw_tp/sched_process_free")
int BPF_PROG(sched_process_free, struct task_struct *p)
{
    __u32 pid = BPF_CORE_READ(p, pid);

    bpf_map_delete_elem(&waking, &pid);
    return 0;
}
