/* A read of an unmapped page: SIGSEGV with SEGV_MAPERR and its address. */
#include "fault.h"

int main(void)
{
    expect_fault(SIGSEGV, SEGV_MAPERR, 0x3000);
    (void)*(volatile int *)0x3000;
    return 1;
}
