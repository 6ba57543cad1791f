/*
 * An ARM-private number above the probing range: SIGILL (ILL_ILLTRP) at
 * the SVC. The program must not come back from it.
 */
#include "check.h"

int main(void)
{
    syscall0(0xf0800);
    return 1;
}
