#pragma once
// Counters of what tree RCU asked of its host neighbours.
struct TreeHostLog {
    unsigned long softirqs_raised;
    unsigned long irq_works_queued;
    unsigned long cross_calls;
    unsigned long rescheds;
    unsigned long objects_dumped;
    unsigned long long clock_ns;
};
extern TreeHostLog tree_host;
extern thread_local unsigned long host_irq_flags;
extern thread_local int host_preempt_count;
