#pragma once
// Identification registers of the running CPU.
#include <norix/types.h>

#define CPUID_EXT_PFR1 "c1, 1"
#define MPIDR_SMP_BITMASK (0x3u << 30)
#define MPIDR_SMP_VALUE (0x2u << 30)
#define MPIDR_MT_BITMASK (0x1u << 24)
#define MPIDR_HWID_BITMASK 0x00ffffffu
#define MPIDR_LEVEL_BITS 8
#define MPIDR_LEVEL_MASK ((1u << MPIDR_LEVEL_BITS) - 1)
#define MPIDR_AFFINITY_LEVEL(mpidr, level) (((mpidr) >> (MPIDR_LEVEL_BITS * (level))) & MPIDR_LEVEL_MASK)
#define MPIDR_INVALID 0xff000000u

#define ARM_CPU_IMP_ARM 0x41

#define __read_cp15(op1, crn, crm, op2)                                                  \
    ({                                                                                 \
        u32 __v;                                                                       \
        __asm__ __volatile__("mrc p15, " #op1 ", %0, " #crn ", " #crm ", " #op2 : "=r"(__v) \
                             :                                                         \
                             : "memory");                                              \
        __v;                                                                           \
    })

static inline u32 read_cpuid_id(void) { return __read_cp15(0, c0, c0, 0); }
static inline u32 read_cpuid_cachetype(void) { return __read_cp15(0, c0, c0, 1); }
static inline u32 read_cpuid_mpidr(void) { return __read_cp15(0, c0, c0, 5); }
static inline u32 read_cpuid_part(void) { return read_cpuid_id() & 0xff00fff0; }
static inline u32 read_cpuid_implementor(void) { return read_cpuid_id() >> 24; }

// ID_PFR0 .. ID_ISAR5 live in c0, c1/c2; ID_PFR2 and ID_ISAR6 in c0, c3/c2.
static inline u32 read_id_pfr1(void) { return __read_cp15(0, c0, c1, 1); }
static inline u32 read_id_pfr2(void) { return __read_cp15(0, c0, c3, 4); }
static inline u32 read_id_mmfr0(void) { return __read_cp15(0, c0, c1, 4); }
static inline u32 read_id_isar0(void) { return __read_cp15(0, c0, c2, 0); }
static inline u32 read_id_isar3(void) { return __read_cp15(0, c0, c2, 3); }
static inline u32 read_id_isar4(void) { return __read_cp15(0, c0, c2, 4); }
static inline u32 read_id_isar5(void) { return __read_cp15(0, c0, c2, 5); }
static inline u32 read_id_isar6(void) { return __read_cp15(0, c0, c2, 7); }
static inline u32 read_sctlr(void) { return __read_cp15(0, c1, c0, 0); }
