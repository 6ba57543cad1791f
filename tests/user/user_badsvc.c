/*
 * An ARM-private number above the probing range: SIGILL with ILL_ILLTRP,
 * the address that of the SVC instruction itself (2 bytes back in Thumb
 * state, 4 in ARM state).
 */
#include "fault.h"

extern char bad_svc[];

int main(void)
{
    expect_fault(SIGILL, ILL_ILLTRP, (unsigned long)bad_svc & ~1ul);
    register long r7 __asm__("r7") = 0xf0800;
    __asm__ __volatile__(".globl bad_svc\n"
                         "bad_svc: svc 0" : : "r"(r7) : "r0", "memory");
    return 1;
}
