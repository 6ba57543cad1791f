/*
 * Memory helpers of the ARM EABI run-time, which the compiler calls for
 * block copies and clears. Note the argument order of the set and clear
 * forms: (dest, n, c) and (dest, n).
 */
#include <asm/assembler.h>

    .text
ENTRY(__aeabi_memcpy)
    .globl  __aeabi_memcpy4
    .globl  __aeabi_memcpy8
__aeabi_memcpy4:
__aeabi_memcpy8:
    b       memcpy
ENDPROC(__aeabi_memcpy)

ENTRY(__aeabi_memmove)
    .globl  __aeabi_memmove4
    .globl  __aeabi_memmove8
__aeabi_memmove4:
__aeabi_memmove8:
    b       memmove
ENDPROC(__aeabi_memmove)

ENTRY(__aeabi_memset)
    .globl  __aeabi_memset4
    .globl  __aeabi_memset8
__aeabi_memset4:
__aeabi_memset8:
    mov     r3, r1
    mov     r1, r2
    mov     r2, r3
    b       memset
ENDPROC(__aeabi_memset)

ENTRY(__aeabi_memclr)
    .globl  __aeabi_memclr4
    .globl  __aeabi_memclr8
__aeabi_memclr4:
__aeabi_memclr8:
    mov     r2, r1
    mov     r1, #0
    b       memset
ENDPROC(__aeabi_memclr)
