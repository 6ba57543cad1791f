#pragma once
// System-call restart around signal delivery: a call interrupted with one
// of the restart codes either runs again (PC rewound over the SVC, r0 the
// first argument as passed) or returns -EINTR.
struct pt_regs;

struct syscall_restart {
    long retval;                 // the call's result
    unsigned long continue_addr; // after the SVC
    unsigned long restart_addr;  // the SVC itself
    int restart;                 // 0 none, 1 restart the call, -1 through restart_syscall
};

// Returns the restart code and rewinds the frame when it is nonzero.
int syscall_restart_prepare(struct pt_regs *regs, struct syscall_restart *sr);
void syscall_restart_for_handler(struct pt_regs *regs, const struct syscall_restart *sr, unsigned long sa_flags);
int syscall_restart_without_handler(struct pt_regs *regs, const struct syscall_restart *sr);
