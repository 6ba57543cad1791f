#pragma once
// Decoding of the identification registers into the architecture code, the
// capability bits and the cache type. Pure functions of the register values,
// so the rules can be checked away from the hardware.
#include <norix/types.h>

struct arm_id_regs {
    u32 midr;
    u32 mmfr0;
    u32 isar0, isar3, isar4, isar5, isar6;
    u32 pfr2;
};

// Architecture code (CPU_ARCH_*) from MIDR, reading ID_MMFR0 for the CPUID
// scheme.
int arm_cpu_arch(u32 midr, u32 mmfr0);

// Capabilities read from the ID registers (ARMv7 and later only).
void arm_cpuid_hwcaps(const struct arm_id_regs *r, u32 *hwcap, u32 *hwcap2);

// Capabilities the processor row claims but this core does not honour.
u32 arm_hwcap_fixup(u32 hwcap, const struct arm_id_regs *r);

// Cache-type bits (CACHEID_*) from CTR and, for the ARMv7 format, the
// level-1 instruction cache's CCSIDR.
u32 arm_cacheid(int arch, u32 ctr, u32 l1i_ccsidr);
const char *arm_dcache_name(u32 cacheid);
const char *arm_icache_name(u32 cacheid);

// Name of an architecture code as shown after "ARMv".
const char *arm_arch_name(int arch);
