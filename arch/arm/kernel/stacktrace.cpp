// The stack walker behind the generic stack-trace interface.
#include <asm/stacktrace.h>
#include <asm/ptrace.h>
#include <norix/kernel.h>
#include <norix/sched.h>
#include <norix/stacktrace.h>

void walk_stackframe(struct stackframe *frame, bool (*fn)(void *, unsigned long), void *data)
{
    while (1) {
        if (!fn(data, frame->pc))
            break;
        if (unwind_frame(frame) < 0)
            break;
    }
}

noinline void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
                              struct pt_regs *regs)
{
    struct stackframe frame = {};

    if (regs) {
        arm_get_current_stackframe(regs, &frame);
    } else if (task != current) {
        // Another CPU may be running it: its stack is not stable.
        return;
    } else {
        unsigned long sp;
        __asm__ __volatile__("mov %0, sp" : "=r"(sp));
        frame.fp = (unsigned long)__builtin_frame_address(0);
        frame.sp = sp;
        frame.lr = (unsigned long)__builtin_return_address(0);
    here:
        frame.pc = (unsigned long)&&here;
        // Skip this function's own frame.
        if (unwind_frame(&frame) < 0)
            return;
    }
    frame.tsk = task;
    walk_stackframe(&frame, consume_entry, cookie);
}
