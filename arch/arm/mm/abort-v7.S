/*
 * The processor's abort routines: read the fault status and address,
 * then dispatch through the fault tables. r2 holds the frame.
 */
#include <asm/assembler.h>

ENTRY(v7_early_abort)
    mrc     p15, 0, r1, c5, c0, 0           @ DFSR
    mrc     p15, 0, r0, c6, c0, 0           @ DFAR
    mov     r3, #0x51                       @ close user access
    mcr     p15, 0, r3, c3, c0, 0
    isb
    b       do_DataAbort
ENDPROC(v7_early_abort)

ENTRY(v7_pabort)
    mrc     p15, 0, r0, c6, c0, 2           @ IFAR
    mrc     p15, 0, r1, c5, c0, 1           @ IFSR
    b       do_PrefetchAbort
ENDPROC(v7_pabort)
