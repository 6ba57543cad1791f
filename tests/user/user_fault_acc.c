/*
 * A write to the signal page, which is mapped read and execute only:
 * SIGSEGV with SEGV_ACCERR. A first signal's handler finds the page
 * through the return address it was given.
 */
#include "fault.h"

static volatile unsigned long lr_seen;

__attribute__((naked)) static void note_lr(void)
{
    __asm__("movw r12, #:lower16:lr_seen\n\t"
            "movt r12, #:upper16:lr_seen\n\t"
            "str lr, [r12]\n\t"
            "bx lr");
}

int main(void)
{
    CHECK(1, set_handler(SIGUSR1, note_lr, 0) == 0);
    raise_self(SIGUSR1);
    unsigned long page = lr_seen & ~0xffful;
    CHECK(2, page != 0);
    expect_fault(SIGSEGV, SEGV_ACCERR, page + 8);
    *(volatile u32 *)(page + 8) = 0;
    return 3;
}
