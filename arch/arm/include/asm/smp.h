#pragma once
// The logical number of the running CPU. Until per-task CPU numbers exist
// this reads the affinity-0 field of MPIDR, which equals the logical number
// on the boards this kernel boots on.
static inline unsigned int raw_smp_processor_id(void)
{
    unsigned int mpidr;
    __asm__("mrc p15, 0, %0, c0, c0, 5" : "=r"(mpidr));
    return mpidr & 0xff;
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
