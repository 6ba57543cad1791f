/*
 * Exception vectors, the stubs that leave the exception modes, the entry
 * and exit sequences for interruptions of kernel and user mode, the task
 * switch and the user helpers at the top of the vector page.
 */
#include "entry-header.inc"

/* ------------------------------------------------------------------ */
/* Entry from kernel mode.                                             */
/* ------------------------------------------------------------------ */

/*
 * Build a struct svc_pt_regs on the SVC stack. On entry r0 points at the
 * mode stack holding the interrupted r0, return address and SPSR. A stack
 * pointer with bit 13 set after the reservation ran off the bottom of a
 * 16 KiB-aligned stack: a vmalloc-area stack (task or IRQ) or the boot
 * task's, which the image also aligns so. Only the overflow stack may
 * legitimately be there, and only when it lies in the linear map.
 */
    .macro  svc_entry, stack_hole=0, overflow_check=1, uaccess=1
    sub     sp, sp, #(SVC_REGS_SIZE + \stack_hole)
    .if     \overflow_check
    tst     sp, #THREAD_SIZE
    bne     .Lstack_check\@
    .endif
.Lstack_ok\@:
    tst     sp, #4
    subne   sp, sp, #4
    stmib   sp, {r1 - r12}
    ldmia   r0, {r3 - r5}                   @ r0, return address, SPSR
    add     r7, sp, #S_SP
    mov     r6, #-1
    add     r2, sp, #(SVC_REGS_SIZE + \stack_hole)
    addne   r2, r2, #4                      @ the alignment pad
    str     r3, [sp]
    mov     r3, lr
    stmia   r7, {r2 - r6}                   @ sp, lr, pc, cpsr, ORIG_r0
    mrc     p15, 0, r0, c3, c0, 0
    str     r0, [sp, #SVC_DACR]
    .if     \uaccess
    set_dacr DACR_KERNEL, r0
    .endif
    .if     \overflow_check
    b       .Lentry_done\@
.Lstack_check\@:
    str     ip, [r0, #MS_SCRATCH]
    ldr     ip, =high_memory
    ldr     ip, [ip]
    cmp     sp, ip
    bhs     .Lstack_bad\@                   @ a vmalloc stack overflowed
    ldr     ip, [r0, #MS_OVF_TOP]
    sub     ip, ip, sp
    cmp     ip, #OVERFLOW_STACK_SIZE
    ldr     ip, [r0, #MS_SCRATCH]
    bls     .Lstack_ok\@                    @ running on the overflow stack
.Lstack_bad\@:
    add     sp, sp, #(SVC_REGS_SIZE + \stack_hole)
    b       __bad_stack
.Lentry_done\@:
    .endif
    .endm

/* Leave to kernel mode with the PSR in rpsr; IRQs must be off. */
    .macro  svc_exit, rpsr
    ldr     r1, [sp, #SVC_DACR]
    mcr     p15, 0, r1, c3, c0, 0
    msr     spsr_cxsf, \rpsr
    sub     r0, sp, #4
    strex   r1, r2, [r0]                    @ clear the exclusive monitor
    ldmia   sp, {r0 - pc}^
    .endm

/* Leave an FIQ through FIQ mode so that every SVC register comes back. */
    .macro  svc_exit_via_fiq
    ldr     r1, [sp, #SVC_DACR]
    mcr     p15, 0, r1, c3, c0, 0
    mov     r0, sp
    ldmib   r0, {r1 - r14}
    msr     cpsr_c, #(FIQ_MODE_A | PSR_I_BIT | PSR_F_BIT)
    add     r8, r0, #S_PC
    ldr     r9, [r0, #S_PSR]
    msr     spsr_cxsf, r9
    ldr     r0, [r0, #S_R0]
    ldmia   r8, {pc}^
    .endm

/*
 * Call generic_handle_arch_irq with the frame at sp, on this CPU's IRQ
 * stack. From kernel mode stay where we are when already on the IRQ stack
 * or in the linear map (the overflow stack).
 */
    .macro  irq_handler, from_user
    this_cpu_ptr r2, irq_stack_ptr, r3
    ldr     r2, [r2]
    mov     r1, sp
    .if     \from_user == 0
    sub     r3, r2, sp
    cmp     r3, #THREAD_SIZE
    bls     .Lirq_here\@
    ldr     r3, =high_memory
    ldr     r3, [r3]
    cmp     sp, r3
    blo     .Lirq_here\@
    .endif
    ldr     r0, =generic_handle_arch_irq
    bl      call_with_stack
    b       .Lirq_done\@
.Lirq_here\@:
    mov     r0, r1
    bl      generic_handle_arch_irq
.Lirq_done\@:
    .endm

    .text
    .align  5
__dabt_svc:
    svc_entry uaccess=0
    mov     r2, sp
    bl      v7_early_abort
    cpsid   i
    ldr     r5, [sp, #S_PSR]
    svc_exit r5
ENDPROC(__dabt_svc)
    .ltorg

    .align  5
__irq_svc:
    svc_entry
    irq_handler 0
    mrc     p15, 0, r9, c13, c0, 3          @ the current task
    ldr     r8, [r9, #TI_PREEMPT]
    teq     r8, #0
    bne     1f
2:  ldr     r0, [r9, #TI_FLAGS]
    tst     r0, #_TIF_NEED_RESCHED
    beq     1f
    bl      preempt_schedule_irq
    b       2b
1:  ldr     r5, [sp, #S_PSR]
    svc_exit r5
ENDPROC(__irq_svc)
    .ltorg

    .align  5
__und_svc:
    svc_entry 64
    mov     r0, sp
    mov     r1, #4
    bl      __und_fault
    cpsid   i
    ldr     r5, [sp, #S_PSR]                @ a hook may have changed it
    svc_exit r5
ENDPROC(__und_svc)
    .ltorg

    .align  5
__pabt_svc:
    svc_entry
    mov     r2, sp
    bl      v7_pabort
    cpsid   i
    ldr     r5, [sp, #S_PSR]
    svc_exit r5
ENDPROC(__pabt_svc)
    .ltorg

    .align  5
__fiq_svc:
    svc_entry
    mov     r0, sp
    bl      handle_fiq_as_nmi
    svc_exit_via_fiq
ENDPROC(__fiq_svc)
    .ltorg

/* An FIQ that interrupted abort mode: keep LR_abt and SPSR_abt intact. */
    .align  5
__fiq_abt:
    svc_entry
    msr     cpsr_c, #(ABT_MODE_A | PSR_I_BIT | PSR_F_BIT)
    mov     r1, lr
    mrs     r2, spsr
    msr     cpsr_c, #(SVC_MODE_A | PSR_I_BIT | PSR_F_BIT)
    stmfd   sp!, {r1 - r2}
    add     r0, sp, #8
    bl      handle_fiq_as_nmi
    ldmfd   sp!, {r1 - r2}
    msr     cpsr_c, #(ABT_MODE_A | PSR_I_BIT | PSR_F_BIT)
    mov     lr, r1
    msr     spsr_cxsf, r2
    msr     cpsr_c, #(SVC_MODE_A | PSR_I_BIT | PSR_F_BIT)
    svc_exit_via_fiq
ENDPROC(__fiq_abt)
    .ltorg

/*
 * The kernel stack overflowed: r0 is the mode stack (IP parked in its
 * scratch word), sp the overflowing stack pointer. Continue on this CPU's
 * overflow stack under a frame record {fp, lr, sp, return address} so
 * that a backtrace reaches the interrupted code.
 */
    .align  5
__bad_stack:
    ldr     ip, [r0, #MS_OVF_TOP]
    str     sp, [ip, #-8]
    mov     sp, ip
    ldr     ip, [r0, #MS_PC]
    str     ip, [sp, #-4]
    str     lr, [sp, #-12]
    str     fp, [sp, #-16]
    sub     sp, sp, #16
    ldr     ip, [r0, #MS_SCRATCH]
    svc_entry overflow_check=0, uaccess=0
    mov     fp, r2                          @ the frame record
    ldr     r1, [r2, #8]
    str     r1, [sp, #S_SP]                 @ the overflowing sp
    mov     r0, sp
    bl      handle_bad_stack
1:  b       1b
ENDPROC(__bad_stack)
    .ltorg

/* ------------------------------------------------------------------ */
/* Entry from user mode.                                               */
/* ------------------------------------------------------------------ */

    .macro  usr_entry, uaccess=1
    sub     sp, sp, #PT_REGS_SIZE
    stmib   sp, {r1 - r12}
    mrc     p15, 0, r10, c1, c0, 0          @ SCTLR
    ldr     r11, =cr_alignment
    ldr     r11, [r11]
    ldmia   r0, {r3 - r5}
    add     r0, sp, #S_PC
    mov     r6, #-1
    str     r3, [sp]
    stmia   r0, {r4 - r6}                   @ pc, cpsr, ORIG_r0
    stmdb   r0, {sp, lr}^                   @ the user sp and lr
    .if     \uaccess
    set_dacr DACR_KERNEL, r0
    .endif
    cmp     r10, r11
    mcrne   p15, 0, r11, c1, c0, 0          @ alignment checking back on
    this_cpu_ptr r1, __entry_task, r2
    ldr     r1, [r1]
    mcr     p15, 0, r1, c13, c0, 3          @ user mode had its TLS there
    .endm

    .align  5
__dabt_usr:
    usr_entry uaccess=0
    mov     r2, sp
    bl      v7_early_abort
    b       ret_from_exception
ENDPROC(__dabt_usr)
    .ltorg

    .align  5
__irq_usr:
    usr_entry
    irq_handler 1
    mov     r8, #0                          @ not a system call
    b       ret_to_user_from_irq
ENDPROC(__irq_usr)
    .ltorg

    .align  5
__und_usr:
    usr_entry uaccess=0
    cpsie   i                               @ fetching the instruction may fault
    ldr     r1, [sp, #S_PSR]
    tst     r1, #PSR_T_BIT_A
    moveq   r1, #4
    movne   r1, #2
    set_dacr DACR_KERNEL, r0
    mov     r0, sp
    bl      __und_fault
    b       ret_from_exception
ENDPROC(__und_usr)
    .ltorg

    .align  5
__pabt_usr:
    usr_entry
    mov     r2, sp
    bl      v7_pabort
    b       ret_from_exception
ENDPROC(__pabt_usr)
    .ltorg

    .align  5
__fiq_usr:
    usr_entry
    mov     r0, sp
    bl      handle_fiq_as_nmi
    restore_user_regs
ENDPROC(__fiq_usr)
    .ltorg

/* Undefined instruction: point the frame's pc at it, then the handler. */
ENTRY(__und_fault)
    ldr     r2, [r0, #S_PC]
    sub     r2, r2, r1
    str     r2, [r0, #S_PC]
    b       do_undefinstr
ENDPROC(__und_fault)

/* ------------------------------------------------------------------ */
/* Any other interrupted mode: bad_mode reports and does not return.   */
/* ------------------------------------------------------------------ */

    .macro  inv_entry, reason
    sub     sp, sp, #PT_REGS_SIZE
    stmib   sp, {r1 - lr}
    mov     r1, #\reason
    .endm

__pabt_invalid:
    inv_entry 0
    b       common_invalid
ENDPROC(__pabt_invalid)
__dabt_invalid:
    inv_entry 1
    b       common_invalid
ENDPROC(__dabt_invalid)
__irq_invalid:
    inv_entry 3
    b       common_invalid
ENDPROC(__irq_invalid)
__und_invalid:
    inv_entry 4
common_invalid:
    ldmia   r0, {r4 - r6}
    add     r0, sp, #S_PC
    mov     r7, #-1
    str     r4, [sp]
    stmia   r0, {r5 - r7}
    mov     r0, sp
    b       bad_mode
ENDPROC(__und_invalid)

/* ------------------------------------------------------------------ */
/* Task switch: __switch_to(prev, prev_ti, next_ti) returns prev.      */
/* ------------------------------------------------------------------ */
ENTRY(__switch_to)
    add     ip, r1, #TI_CPU_SAVE
    stmia   ip, {r4 - r10, fp, sp, lr}      @ r4 .. sl, fp, sp, pc
    mrc     p15, 0, r4, c13, c0, 2          @ TPIDRURW
    ldr     r5, [r2, #TI_TP_VALUE + 4]
    mcr     p15, 0, r5, c13, c0, 2
    str     r4, [r1, #TI_TP_VALUE + 4]
    mov     r5, r0
    mov     r6, r2
    mov     r0, r2
    bl      thread_notify_switch
    mov     r0, r5
    add     ip, r6, #TI_CPU_SAVE
    mcr     p15, 0, r6, c13, c0, 3          @ the next task is current
    ldmia   ip!, {r4 - r11}                 @ r4 .. sl, fp
    ldr     lr, [ip, #4]                    @ its pc
    ldr     ip, [ip]                        @ its sp
    ldr     r3, [ip]                        @ fault in the new stack's mapping here
    mov     sp, ip
    ret     lr
ENDPROC(__switch_to)
    .ltorg

/* call_with_stack(fn, arg, sp): fn(arg) on the stack whose top is sp. */
ENTRY(call_with_stack)
    str     sp, [r2, #-4]!
    str     lr, [r2, #-4]!
    str     fp, [r2, #-4]!
    sub     sp, r2, #4
    mov     fp, r2
    mov     r2, r0
    mov     r0, r1
    blx     r2
    add     sp, sp, #4
    ldr     fp, [sp], #4
    ldr     lr, [sp], #4
    ldr     sp, [sp]
    ret     lr
ENDPROC(call_with_stack)

/* ------------------------------------------------------------------ */
/* The vector page (linked at 0xffff0000) and the stubs (0xffff1000).  */
/* ------------------------------------------------------------------ */

/*
 * A stub block: the one-word branch-predictor-flush entry on a 32-byte
 * boundary, falling into the plain stub.
 */
    .macro  vector_stub, name, mode, correction=0
    .align  5
vector_bhb_bpiall_\name:
    mcr     p15, 0, r0, c7, c5, 6           @ BPIALL; the exception return synchronises
vector_\name:
    .if     \correction
    sub     lr, lr, #\correction
    .endif
    stmia   sp, {r0, lr}
vector_\name\()_spsr:
    mrs     lr, spsr
    str     lr, [sp, #MS_PSR]
    mrs     r0, cpsr
    eor     r0, r0, #(\mode ^ SVC_MODE_A)
    msr     spsr_cxsf, r0
    and     lr, lr, #0x0f
    mov     r0, sp
    ldr     lr, [pc, lr, lsl #2]
    movs    pc, lr                          @ to SVC mode, through the table below
    .endm

/* The branch-history loop entry: eight taken branches, then the stub. */
    .macro  vector_bhb_loop8, name, correction=0
    .align  5
vector_bhb_loop8_\name:
    .if     \correction
    sub     lr, lr, #\correction
    .endif
    stmia   sp, {r0, lr}
    mov     r0, #8
1:  b       2f
2:  subs    r0, r0, #1
    bne     1b
    dsb     nsh
    b       vector_\name\()_spsr
    .endm

    .section .stubs, "ax", %progbits
    .globl  __stubs_start
__stubs_start:
    .word   vector_swi
    .word   vector_bhb_loop8_swi
    .word   vector_bhb_bpiall_swi

vector_rst:
    svc     #0x9f0000
    b       vector_und

    vector_stub irq, IRQ_MODE_A, 4
    .long   __irq_usr, __irq_invalid, __irq_invalid, __irq_svc
    .long   __irq_invalid, __irq_invalid, __irq_invalid, __irq_invalid
    .long   __irq_invalid, __irq_invalid, __irq_invalid, __irq_invalid
    .long   __irq_invalid, __irq_invalid, __irq_invalid, __irq_invalid

    vector_stub dabt, ABT_MODE_A, 8
    .long   __dabt_usr, __dabt_invalid, __dabt_invalid, __dabt_svc
    .long   __dabt_invalid, __dabt_invalid, __dabt_invalid, __dabt_invalid
    .long   __dabt_invalid, __dabt_invalid, __dabt_invalid, __dabt_invalid
    .long   __dabt_invalid, __dabt_invalid, __dabt_invalid, __dabt_invalid

    vector_stub pabt, ABT_MODE_A, 4
    .long   __pabt_usr, __pabt_invalid, __pabt_invalid, __pabt_svc
    .long   __pabt_invalid, __pabt_invalid, __pabt_invalid, __pabt_invalid
    .long   __pabt_invalid, __pabt_invalid, __pabt_invalid, __pabt_invalid
    .long   __pabt_invalid, __pabt_invalid, __pabt_invalid, __pabt_invalid

    vector_stub und, UND_MODE_A
    .long   __und_usr, __und_invalid, __und_invalid, __und_svc
    .long   __und_invalid, __und_invalid, __und_invalid, __und_invalid
    .long   __und_invalid, __und_invalid, __und_invalid, __und_invalid
    .long   __und_invalid, __und_invalid, __und_invalid, __und_invalid

vector_addrexcptn:
    b       vector_addrexcptn

    vector_stub fiq, FIQ_MODE_A, 4
    .long   __fiq_usr, __fiq_svc, __fiq_svc, __fiq_svc
    .long   __fiq_svc, __fiq_svc, __fiq_svc, __fiq_abt
    .long   __fiq_svc, __fiq_svc, __fiq_svc, __fiq_svc
    .long   __fiq_svc, __fiq_svc, __fiq_svc, __fiq_svc

    vector_bhb_loop8 irq, 4
    vector_bhb_loop8 dabt, 8
    vector_bhb_loop8 pabt, 4
    vector_bhb_loop8 und
    vector_bhb_loop8 fiq, 4
    .globl  __stubs_end
__stubs_end:

    .section .vectors, "ax", %progbits
    .globl  __vectors_start
__vectors_start:
    b       vector_rst
    b       vector_und
    ldr     pc, __vectors_start + 0x1000    @ vector_swi, from the stubs page
    b       vector_pabt
    b       vector_dabt
    b       vector_addrexcptn
    b       vector_irq
    b       vector_fiq

    .section .vectors.bhb.loop8, "ax", %progbits
__vectors_bhb_loop8_start:
    b       vector_rst
    b       vector_bhb_loop8_und
    ldr     pc, __vectors_bhb_loop8_start + 0x1004
    b       vector_bhb_loop8_pabt
    b       vector_bhb_loop8_dabt
    b       vector_addrexcptn
    b       vector_bhb_loop8_irq
    b       vector_bhb_loop8_fiq

    .section .vectors.bhb.bpiall, "ax", %progbits
__vectors_bhb_bpiall_start:
    b       vector_rst
    b       vector_bhb_bpiall_und
    ldr     pc, __vectors_bhb_bpiall_start + 0x1008
    b       vector_bhb_bpiall_pabt
    b       vector_bhb_bpiall_dabt
    b       vector_addrexcptn
    b       vector_bhb_bpiall_irq
    b       vector_bhb_bpiall_fiq

/*
 * User helpers: 160 bytes copied to the end of the vector page, each at
 * its fixed address; position independent.
 */
    .section .rodata.kuser, "a", %progbits
    .align  5
    .globl  __kuser_helper_start
__kuser_helper_start:
__kuser_cmpxchg64:                          @ 0xffff0f60
    stmfd   sp!, {r4, r5, r6, r7}
    ldrd    r4, r5, [r0]
    ldrd    r6, r7, [r1]
    dmb     ish
1:  ldrexd  r0, r1, [r2]
    eors    r3, r0, r4
    eorseq  r3, r1, r5
    strexdeq r3, r6, r7, [r2]
    teqeq   r3, #1
    beq     1b
    dmb     ish
    rsbs    r0, r3, #0                      @ 0 and carry set on success
    ldmfd   sp!, {r4, r5, r6, r7}
    bx      lr
    .rept   2
    .word   0xe7fddef1
    .endr
__kuser_memory_barrier:                     @ 0xffff0fa0
    dmb     ish
    bx      lr
    .rept   6
    .word   0xe7fddef1
    .endr
__kuser_cmpxchg:                            @ 0xffff0fc0
    dmb     ish
1:  ldrex   r3, [r2]
    subs    r3, r3, r0
    strexeq r3, r1, [r2]
    teqeq   r3, #1
    beq     1b
    rsbs    r0, r3, #0
    b       __kuser_memory_barrier
__kuser_get_tls:                            @ 0xffff0fe0
    ldr     r0, [pc, #(16 - 8)]             @ the word at 0xffff0ff0
    bx      lr
    mrc     p15, 0, r0, c13, c0, 3          @ copied over the load above
    .word   0xe7fddef1
    .word   0                               @ 0xffff0ff0: software TLS, unused
    .word   0xe7fddef1
    .word   0xe7fddef1
__kuser_helper_version:                     @ 0xffff0ffc
    .word   5
    .globl  __kuser_helper_end
__kuser_helper_end:
