// Word-pattern fills and whole-page copies.
#include <asm/page.h>
#include <norix/string.h>
#include <norix/types.h>
#include "memfill.h"

// s word aligned, n a multiple of 4: fill with the 32-bit pattern v.
extern "C" void *__memset32(u32 *s, u32 v, size_t n)
{
    for (size_t i = 0; i < n / 4; i++)
        s[i] = v;
    return s;
}

// s word aligned, n a multiple of 8: fill with the 64-bit pattern whose
// low word is `low` (stored first) and high word `high`.
extern "C" void *__memset64(u32 *s, u32 low, size_t n, u32 high)
{
    for (size_t i = 0; i < n / 8; i++) {
        s[2 * i] = low;
        s[2 * i + 1] = high;
    }
    return s;
}

// Exactly one page, both page aligned.
void copy_page(void *to, const void *from) { memcpy(to, from, PAGE_SIZE); }

struct pt_regs;
// Backtraces come from the unwinder; this older entry point prints nothing.
extern "C" void c_backtrace(unsigned long fp, int pmode, const char *loglvl) {}
