/*
 * The first code of every new thread. copy_thread points the saved PC of a
 * new thread here, with the kernel function to run in r5 (0 for a user
 * thread) and its argument in r4; __switch_to arrives with r0 = the task
 * switched away from.
 *
 * schedule_tail finishes the switch the new thread never started (it
 * releases the run-queue lock and takes a pending reschedule). A kernel
 * thread then runs its function; if that returns (the thread turned itself
 * into a user process through exec), or directly for a user thread, the
 * thread leaves through the slow return to user mode with r8 (the
 * system-call indicator) 0 and r9 the current task, reloaded from TPIDRURO.
 */
#include <asm/assembler.h>

ENTRY(ret_from_fork)
    bl      schedule_tail
    cmp     r5, #0
    movne   r0, r4
    adrne   lr, 1f
    bxne    r5
1:  mov     r8, #0
    mrc     p15, 0, r9, c13, c0, 3
    b       ret_slow_syscall
ENDPROC(ret_from_fork)
