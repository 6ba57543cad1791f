/* A write through a null pointer with no handler: killed by SIGSEGV. */
#include "check.h"

int main(void)
{
    *(volatile int *)0 = 1;
    return 1;
}
