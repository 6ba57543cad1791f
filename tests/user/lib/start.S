/*
 * The first code of a test program and the header the launcher reads at
 * the load address: a magic word, the entry address (bit 0 set for a
 * Thumb entry) and the end of the program's memory (its zeroed data
 * included).
 */
    .syntax unified
    .section .header, "a"
    .word   0x5054554e
    .word   _start
    .word   __end

    .text
    .globl  _start
#ifdef __thumb__
    .thumb
    .thumb_func
#else
    .arm
#endif
    .type   _start, %function
_start:
    mov     r11, #0
    bl      main
    bl      sys_exit_group
    .size   _start, . - _start
