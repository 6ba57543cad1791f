#pragma once
// Per-thread fault and debug state, in every task_struct.
struct perf_event;
struct debug_info {
    struct perf_event *hbp[32]; // ptrace hardware breakpoints
};
struct thread_struct {
    unsigned long address;    // fault address of the last trap
    unsigned long trap_no;
    unsigned long error_code;
    struct debug_info debug;
};
