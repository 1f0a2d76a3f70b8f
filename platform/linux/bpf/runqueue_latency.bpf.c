// Run-queue latency: the time from a task's wakeup (or its preemption) to its running, in a
// histogram per CPU (the CPU it then runs on; the loader sums them for the host).
//
// Nothing of a task is read from kernel 5.18 on: waits are kept by the task's address (see
// histogram.bpf.h), the switch's tracepoint hands over the switched-out task's state, and that
// task is the one running the program, whose thread ID the kernel gives without a read. Before
// 5.18 the state is read from the task.
#include "vmlinux.h"
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_tracing.h>

#include "histogram.bpf.h"

char LICENSE[] SEC("license") = "GPL";

// Tasks waiting to run.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, KORVANE_WAIT_SLOTS);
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

static __always_inline void enqueued(struct task_struct *p, __u64 now)
{
    __u64 hash = wait_hash(p), *word;
    __u32 slot = wait_slot(hash);

    word = bpf_map_lookup_elem(&waking, &slot);
    if (word)
        *word = wait_word(hash, now);
}

SEC("raw_tp/sched_wakeup")
int BPF_PROG(sched_wakeup, struct task_struct *p)
{
    enqueued(p, bpf_ktime_get_ns());
    return 0;
}

SEC("raw_tp/sched_wakeup_new")
int BPF_PROG(sched_wakeup_new, struct task_struct *p)
{
    enqueued(p, bpf_ktime_get_ns());
    return 0;
}

// A task switched out while runnable (preempted, or its state still running) waits on the run
// queue again; the idle tasks (thread ID 0) never wait, so they are never marked and never
// measured. The task switched in stops waiting.
static __always_inline int switched(bool preempt, struct task_struct *prev, struct task_struct *next,
                                    unsigned int prev_state)
{
    struct korvane_latency_histogram *h;
    __u64 now = bpf_ktime_get_ns(), hash = wait_hash(next), *word, delta;
    __u32 slot = wait_slot(hash), cpu;

    if ((preempt || prev_state == 0) && (__u32)bpf_get_current_pid_tgid() != 0)
        enqueued(prev, now);
    word = bpf_map_lookup_elem(&waking, &slot);
    if (!word)
        return 0;
    delta = wait_since(*word, hash, now);
    if (delta == 0)
        return 0;
    *word = 0;
    cpu = bpf_get_smp_processor_id();
    h = bpf_map_lookup_elem(&runqueue_latency, &cpu);
    if (h)
        latency_add(h, delta);
    return 0;
}

// Kernels from 5.18 hand the switched-out task's state to the tracepoint.
SEC("raw_tp/sched_switch")
int BPF_PROG(sched_switch, bool preempt, struct task_struct *prev, struct task_struct *next, unsigned int prev_state)
{
    return switched(preempt, prev, next, prev_state);
}

// Earlier kernels do not: the state is read from the task (its field is __state from 5.14,
// state before). The loader attaches this program where the other one does not attach.
struct task_struct___before_514 {
    long state;
} __attribute__((preserve_access_index));

SEC("raw_tp/sched_switch")
int BPF_PROG(sched_switch_reading_state, bool preempt, struct task_struct *prev, struct task_struct *next)
{
    unsigned int state;

    if (bpf_core_field_exists(prev->__state))
        state = BPF_CORE_READ(prev, __state);
    else
        state = (unsigned int)BPF_CORE_READ((struct task_struct___before_514 *)prev, state);
    return switched(preempt, prev, next, state);
}
