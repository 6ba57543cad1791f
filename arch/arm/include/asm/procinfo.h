#pragma once
// One row of the processor table, matched against MIDR at boot. The layout
// is shared with the assembly that builds and walks the table.
#define PROCINFO_CPU_VAL 0
#define PROCINFO_CPU_MASK 4
#define PROCINFO_MM_MMUFLAGS 8
#define PROCINFO_IO_MMUFLAGS 12
#define PROCINFO_INITFUNC 16
#define PROCINFO_SIZE 52

#ifndef __ASSEMBLY__
#include <norix/types.h>

struct processor;
struct cpu_tlb_fns;
struct cpu_user_fns;
struct cpu_cache_fns;

struct proc_info_list {
    unsigned int cpu_val;
    unsigned int cpu_mask;
    unsigned long __cpu_mm_mmu_flags; // section flags for RAM in the boot tables
    unsigned long __cpu_io_mmu_flags;
    unsigned long __cpu_flush;        // set-up routine, relative to the row
    const char *arch_name;
    const char *elf_name;
    unsigned int elf_hwcap;
    const char *cpu_name;
    struct processor *proc;
    struct cpu_tlb_fns *tlb;
    struct cpu_user_fns *user;
    struct cpu_cache_fns *cache;
};
static_assert(sizeof(struct proc_info_list) == PROCINFO_SIZE || sizeof(long) != 4);

extern "C" struct proc_info_list *lookup_processor_type(unsigned int midr);
extern struct proc_info_list __proc_info_begin[], __proc_info_end[];
#endif
