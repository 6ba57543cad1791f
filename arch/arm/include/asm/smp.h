#pragma once
#include <asm/current.h>
#include <asm/thread_info.h>

// The logical number of the running CPU: the one the scheduler put the
// running task on, kept in its thread_info (first in the task structure).
// A secondary CPU makes its idle task current before it reads this.
static inline unsigned int raw_smp_processor_id(void)
{
    return *(const unsigned int *)((const char *)get_current() + TI_CPU);
}

// What the boot CPU leaves for a secondary CPU entering secondary_startup
// (offsets are fixed: the entry code reads them with the MMU off).
struct task_struct;
struct secondary_data {
    unsigned long long pgdir;   // identity-map table for TTBR0 (physical)
    unsigned long swapper_pg_dir; // kernel table for TTBR1 (physical)
    void *stack;
    struct task_struct *task;
};
static_assert(__builtin_offsetof(struct secondary_data, swapper_pg_dir) == 8);
static_assert(__builtin_offsetof(struct secondary_data, stack) == 12);
static_assert(__builtin_offsetof(struct secondary_data, task) == 16);
extern "C" struct secondary_data secondary_data;
