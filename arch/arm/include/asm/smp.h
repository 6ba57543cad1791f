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
