/*
 * The calibrated delay loop: loops_per_jiffy iterations fill one jiffy.
 */
#include <asm/assembler.h>

/* __loop_udelay(us): xloops = us * 2^31 * HZ / 10^6. */
ENTRY(__loop_udelay)
    ldr     r2, .LC1
    mul     r0, r2, r0
/* __loop_const_udelay(xloops): loops = (xloops * lpj) >> 31, rounded up. */
ENTRY(__loop_const_udelay)
    ldr     r2, .LC0
    ldr     r2, [r2]
    umull   r1, r0, r2, r0                  @ r0:r1 = xloops * lpj
    adds    r1, r1, #0xffffffff             @ carry set when the low word is non-zero
    adcs    r0, r0, r0                      @ 2 * high + carry
    reteq   lr                              @ nothing to wait for
/* __loop_delay(loops): loops passes of a two-instruction loop (at least one). */
ENTRY(__loop_delay)
1:  subs    r0, r0, #1
    bhi     1b
    ret     lr
ENDPROC(__loop_delay)
ENDPROC(__loop_const_udelay)
ENDPROC(__loop_udelay)

.LC0:
    .word   loops_per_jiffy
.LC1:
    .word   0x346dc
