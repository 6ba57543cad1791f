// Bring-up start_kernel: proves the build, the boot path and the console.
#include <norix/kernel.h>

extern "C" [[noreturn]] void start_kernel(void);

static void uart_puts(const char *s)
{
    volatile u32 *uart = (volatile u32 *)0x09000000;
    for (; *s; s++) {
        if (*s == '\n')
            *uart = '\r';
        *uart = *s;
    }
}

extern "C" [[noreturn]] void start_kernel(void)
{
    uart_puts("Norix bring-up\n");
    for (;;)
        __asm__ __volatile__("wfi");
}
