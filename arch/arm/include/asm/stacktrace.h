#pragma once
// One frame of a kernel call chain, as the unwinder walks it.
#include <norix/types.h>

struct task_struct;
struct pt_regs;

struct stackframe {
    unsigned long fp;
    unsigned long sp;
    unsigned long lr;
    unsigned long pc;
    // Where lr was loaded from (return-address rewriting needs it).
    unsigned long lr_addr;
    unsigned long kr_cur;
    struct task_struct *tsk;
};

int unwind_frame(struct stackframe *frame);
void walk_stackframe(struct stackframe *frame, bool (*fn)(void *, unsigned long), void *data);

// The register frame's view of a call chain.
void arm_get_current_stackframe(struct pt_regs *regs, struct stackframe *frame);
