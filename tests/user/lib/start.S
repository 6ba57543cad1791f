/*
 * The first code of a test program, entered as a fresh exec leaves it: sp
 * at argc, then argv, NULL, envp, NULL and the auxiliary vector. main gets
 * argc, argv and envp; the initial sp is kept in __initial_sp for tests
 * that need the stack's place.
 */
    .syntax unified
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
    movw    r3, #:lower16:__initial_sp
    movt    r3, #:upper16:__initial_sp
    mov     r12, sp
    str     r12, [r3]
    ldr     r0, [sp]
    add     r1, sp, #4
    add     r2, r1, r0, lsl #2
    add     r2, r2, #4
    bl      main
    bl      sys_exit_group
    .size   _start, . - _start
