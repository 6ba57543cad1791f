/* Loading, reading and checking the 32 double registers and FPSCR. */
#ifndef USER_VFP_H
#define USER_VFP_H

#include "usys.h"

static inline void vfp_load_all(const u64 *regs)
{
    __asm__ __volatile__("vldmia %0, {d0-d15}\n\t"
                         "vldmia %1, {d16-d31}"
                         :
                         : "r"(regs), "r"(regs + 16)
                         : "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11",
                           "d12", "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23",
                           "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31");
}

static inline void vfp_store_all(u64 *regs)
{
    __asm__ __volatile__("vstmia %0, {d0-d15}\n\t"
                         "vstmia %1, {d16-d31}"
                         :
                         : "r"(regs), "r"(regs + 16)
                         : "memory");
}

static inline u32 fpscr_read(void)
{
    u32 v;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(v));
    return v;
}

static inline void fpscr_write(u32 v) { __asm__ __volatile__("vmsr fpscr, %0" : : "r"(v) : "memory"); }

/* A pattern that differs in every register and in both halves. */
static inline void vfp_pattern(u64 *regs, u32 seed)
{
    for (int i = 0; i < 32; i++)
        regs[i] = ((u64)(seed + 0x01010101u * (u32)i) << 32) | (seed ^ (0x10203040u + (u32)i));
}

#endif
