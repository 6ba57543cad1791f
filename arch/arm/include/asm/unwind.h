#pragma once
// Stack unwinding with the ARM exception-handling tables (.ARM.exidx index,
// .ARM.extab table) that the compiler emits for every function.
#include <norix/list.h>
#include <norix/types.h>

#define URC_OK 0
#define URC_FAILURE (-9)

// One index entry as the linker lays it out, sorted by function address.
struct unwind_idx {
    u32 addr_offset;  // prel31 offset to the function
    u32 insn;         // 1: cannot unwind; bit 31: inline opcodes; else prel31 to the table
};

struct unwind_table {
    struct list_head list;
    struct list_head mod_list;
    const struct unwind_idx *start;
    const struct unwind_idx *origin;  // first entry with a forward offset
    const struct unwind_idx *stop;
    unsigned long begin_addr;
    unsigned long end_addr;
};

struct task_struct;
struct pt_regs;

struct unwind_table *unwind_table_add(unsigned long start, unsigned long size, unsigned long text_addr,
                                      unsigned long text_size);
void unwind_table_del(struct unwind_table *tab);
void unwind_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);
// The index entry of the function holding addr, or null.
const struct unwind_idx *unwind_find_idx(unsigned long addr);

// Where the kernel's own text lies (the unwinder searches the kernel index
// for it, the module tables for anything else).
bool kernel_text_address(unsigned long addr);

extern "C" {
extern const struct unwind_idx __start_unwind_idx[];
extern const struct unwind_idx __stop_unwind_idx[];
void __aeabi_unwind_cpp_pr0(void);
void __aeabi_unwind_cpp_pr1(void);
void __aeabi_unwind_cpp_pr2(void);
}

// Prints one frame of a backtrace (arch/arm/kernel/traps.cpp).
void dump_backtrace_entry(unsigned long where, unsigned long from, unsigned long frame, const char *loglvl);
