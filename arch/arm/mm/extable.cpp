// Exception-table fix-ups: a faulting instruction that has an entry
// resumes at the entry's fix-up address instead of oopsing.
#include "fault.h"
#include <asm/ptrace.h>

extern "C" const struct exception_table_entry __ex_table_start[], __ex_table_end[];

// Linear: the table is small and its order is the link order.
const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    for (const struct exception_table_entry *e = __ex_table_start; e < __ex_table_end; e++)
        if (e->insn == addr)
            return e;
    return nullptr;
}

int fixup_exception(struct pt_regs *regs)
{
    const struct exception_table_entry *fixup = search_exception_tables(instruction_pointer(regs));
    if (!fixup)
        return 0;
    regs->ARM_pc = fixup->fixup;
    return 1;
}
