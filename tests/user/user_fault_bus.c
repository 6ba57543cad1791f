/*
 * With the alignment policy "signal" (boot option alignment=4), a
 * misaligned LDM gives SIGBUS with BUS_ADRALN and the address.
 */
#include "fault.h"

static u8 buf[16] __attribute__((aligned(8)));

int main(void)
{
    expect_fault(SIGBUS, BUS_ADRALN, (unsigned long)(buf + 2));
    __asm__ __volatile__("ldm %0, {r4, r5}" : : "r"(buf + 2) : "r4", "r5", "memory");
    return 1;
}
