// Stack-protector support. The prebuilt libraries are compiled with the
// global-guard form: every protected frame compares against this word.
#include <norix/kernel.h>

// Replaced with a random value once the random pool is seeded; the
// constant only has to differ from the usual overflow contents (0 and
// ASCII text).
extern "C" unsigned long __stack_chk_guard;
unsigned long __stack_chk_guard = 0xff0a0d00UL;

extern "C" [[noreturn]] void __stack_chk_fail(void);
extern "C" void __stack_chk_fail(void)
{
    panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}
