/*
 * The system-call door: the SVC entry, dispatch through sys_call_table,
 * the traced path, and the returns to user mode with their work loop.
 *
 * Registers live through the path: r7 the call number, r8 the table base
 * (which doubles as the system-call indicator: 0 means not a system call,
 * so no restart applies), r9 the current task. While a handler runs, r4
 * and r5 sit in two words below the frame as its fifth and sixth
 * arguments.
 */
#include "entry-header.inc"

#define NR_syscalls 456
#define ARM_NR_BASE 0xf0000
#define S_OFF 8

scno    .req    r7
tbl     .req    r8
why     .req    r8
tsk     .req    r9

    .macro  csdb
    .inst   0xe320f014
    .endm

    .text
    .align  5
ENTRY(vector_bhb_bpiall_swi)
    sub     sp, sp, #PT_REGS_SIZE
    stmia   sp, {r0 - r12}
    mcr     p15, 0, r8, c7, c5, 6           @ BPIALL
    isb
    b       1f
ENDPROC(vector_bhb_bpiall_swi)

ENTRY(vector_bhb_loop8_swi)
    sub     sp, sp, #PT_REGS_SIZE
    stmia   sp, {r0 - r12}
    mov     r8, #8
2:  b       3f
3:  subs    r8, r8, #1
    bne     2b
    dsb     nsh
    isb
    b       1f
ENDPROC(vector_bhb_loop8_swi)

ENTRY(vector_swi)
    sub     sp, sp, #PT_REGS_SIZE
    stmia   sp, {r0 - r12}
1:  add     r8, sp, #S_PC
    stmdb   r8, {sp, lr}^                   @ the user sp and lr
    mrs     r8, spsr
    str     lr, [sp, #S_PC]                 @ the address after the SVC
    str     r8, [sp, #S_PSR]
    str     r0, [sp, #S_OLD_R0]
    this_cpu_ptr r10, __entry_task, r11
    ldr     r10, [r10]
    mcr     p15, 0, r10, c13, c0, 3         @ TPIDRURO: the task, in the kernel
    ldr     ip, =cr_alignment
    ldr     ip, [ip]
    mrc     p15, 0, r10, c1, c0, 0
    cmp     r10, ip
    mcrne   p15, 0, ip, c1, c0, 0           @ alignment checking as the kernel has it
    cpsie   i
    set_dacr DACR_KERNEL, ip
    mrc     p15, 0, tsk, c13, c0, 3
    ldr     tbl, =sys_call_table
    str     scno, [tsk, #TI_ABI_SYSCALL]

local_restart:
    ldr     r10, [tsk, #TI_FLAGS]
    stmdb   sp!, {r4, r5}                   @ the fifth and sixth arguments
    tst     r10, #_TIF_SYSCALL_WORK
    bne     __sys_trace

    mov     r10, scno
    cmp     r10, #NR_syscalls
    movhs   r10, #0                         @ no table read past the end
    csdb
    adr     lr, ret_fast_syscall
    ldrlo   pc, [tbl, r10, lsl #2]

    add     r1, sp, #S_OFF                  @ the frame
.Lprivate_or_ni:
    cmp     scno, #ARM_NR_BASE
    mov     r0, scno
    bhs     arm_syscall
    mov     why, #0                         @ no longer a real system call
    b       sys_ni_syscall
ENDPROC(vector_swi)
    .ltorg

/*
 * The handler's result is in r0. Without work the frame goes back as it
 * is with r0 replaced.
 */
ret_fast_syscall:
    add     sp, sp, #S_OFF
    str     r0, [sp, #S_R0]
    cpsid   i
    ldr     r1, [tsk, #TI_FLAGS]
    movs    r2, r1, lsl #16
    bne     fast_work_pending
    restore_user_regs
fast_work_pending:
    tst     r1, #_TIF_SYSCALL_WORK
    bne     __sys_trace_return_nosave
    b       slow_work_pending

/*
 * The work loop; a nonzero result restarts the call in the kernel: a
 * negative one through restart_syscall (number 0).
 */
slow_work_pending:
    mov     r0, sp
    mov     r2, why
    bl      do_work_pending
    cmp     r0, #0
    beq     no_work_pending
    movlt   scno, #0
    str     scno, [tsk, #TI_ABI_SYSCALL]
    ldmia   sp, {r0 - r6}                   @ the arguments again
    ldr     tbl, =sys_call_table
    b       local_restart

/* After user-mode exceptions: not a system call. */
ENTRY(ret_from_exception)
    mov     why, #0
ENTRY(ret_to_user)
ENTRY(ret_slow_syscall)
    cpsid   i
ENTRY(ret_to_user_from_irq)
    mrc     p15, 0, tsk, c13, c0, 3
    ldr     r1, [tsk, #TI_FLAGS]
    movs    r2, r1, lsl #16
    bne     slow_work_pending
no_work_pending:
    restore_user_regs
ENDPROC(ret_to_user_from_irq)
ENDPROC(ret_slow_syscall)
ENDPROC(ret_to_user)
ENDPROC(ret_from_exception)


/*
 * Traced, filtered or instrumented calls: the tracer may change the
 * number and the arguments; -1 skips the call and returns the frame's r0.
 */
__sys_trace:
    add     r0, sp, #S_OFF
    bl      syscall_trace_enter
    mov     scno, r0
    cmp     scno, #NR_syscalls
    movhs   r10, #0
    movlo   r10, scno
    csdb
    adr     lr, __sys_trace_return
    addlo   r1, sp, #S_OFF
    ldmialo r1, {r0 - r6}
    stmialo sp, {r4, r5}
    ldrlo   pc, [tbl, r10, lsl #2]
    cmn     scno, #1
    addne   r1, sp, #S_OFF
    bne     .Lprivate_or_ni
    add     sp, sp, #S_OFF
    b       __sys_trace_return_nosave

__sys_trace_return:
    add     sp, sp, #S_OFF
    str     r0, [sp, #S_R0]
__sys_trace_return_nosave:
    cpsie   i
    mov     r0, sp
    bl      syscall_trace_exit
    b       ret_slow_syscall


/*
 * sigreturn and rt_sigreturn take the frame and are not system calls for
 * the restart logic: their result is the restored r0.
 */
ENTRY(sys_sigreturn_wrapper)
    add     r0, sp, #S_OFF
    mov     why, #0
    b       sys_sigreturn
ENDPROC(sys_sigreturn_wrapper)

ENTRY(sys_rt_sigreturn_wrapper)
    add     r0, sp, #S_OFF
    mov     why, #0
    b       sys_rt_sigreturn
ENDPROC(sys_rt_sigreturn_wrapper)
