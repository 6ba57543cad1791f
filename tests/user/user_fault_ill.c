/* An undefined instruction: SIGILL with ILL_ILLOPC at its address. */
#include "fault.h"

extern char undefined_insn[];

int main(void)
{
    expect_fault(SIGILL, ILL_ILLOPC, (unsigned long)undefined_insn & ~1ul);
#ifdef __thumb__
    __asm__ __volatile__(".globl undefined_insn\n"
                         "undefined_insn: .inst.n 0xde00" ::: "memory");
#else
    __asm__ __volatile__(".globl undefined_insn\n"
                         "undefined_insn: .inst 0xe7f000f0" ::: "memory");
#endif
    return 1;
}
