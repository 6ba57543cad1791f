/*
 * sigreturn called with a misaligned stack pointer (no frame at all):
 * SIGSEGV.
 */
#include "check.h"

int main(void)
{
    __asm__ __volatile__("sub sp, sp, #4\n\t"
                         "mov r7, #119\n\t"
                         "svc 0\n\t"
                         "add sp, sp, #4" ::: "r7", "memory");
    return 2;
}
