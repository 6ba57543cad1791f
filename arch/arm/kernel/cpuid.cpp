// Identification-register decoding (see cpuid.h).
#include "cpuid.h"
#include <asm/cachetype.h>
#include <asm/hwcap.h>
#include <asm/cpuarch.h>
#include <norix/kernel.h>

static const char *const proc_arch[] = {
    "undefined/unknown", "3", "4", "4T", "5", "5T", "5TE", "5TEJ", "6TEJ", "7", "7M",
    "?(12)", "?(13)", "?(14)", "?(15)", "?(16)", "?(17)",
};

const char *arm_arch_name(int arch)
{
    if (arch < 0 || arch >= (int)ARRAY_SIZE(proc_arch))
        return proc_arch[0];
    return proc_arch[arch];
}

int arm_cpu_arch(u32 midr, u32 mmfr0)
{
    if ((midr & 0x0008f000) == 0)
        return CPU_ARCH_UNKNOWN;
    if ((midr & 0x0008f000) == 0x00007000)
        return (midr & (1u << 23)) ? CPU_ARCH_ARMv4T : CPU_ARCH_ARMv3;
    if ((midr & 0x00080000) == 0) {
        int arch = (midr >> 16) & 7;
        return arch ? arch + 1 : CPU_ARCH_UNKNOWN;
    }
    if ((midr & 0x000f0000) == 0x000f0000) {
        u32 vmsa = mmfr0 & 0xf, pmsa = (mmfr0 >> 4) & 0xf;
        if (vmsa >= 3 || pmsa >= 3)
            return CPU_ARCH_ARMv7;
        if (vmsa == 2 || pmsa == 2)
            return CPU_ARCH_ARMv6;
    }
    return CPU_ARCH_UNKNOWN;
}

// The ID register fields are signed: a negative value means "not present".
static int id_field(u32 reg, unsigned int shift)
{
    return (int)(reg << (28 - shift)) >> 28;
}

void arm_cpuid_hwcaps(const struct arm_id_regs *r, u32 *hwcap, u32 *hwcap2)
{
    int div = id_field(r->isar0, 24);
    if (div >= 2)
        *hwcap |= HWCAP_IDIVA;
    if (div >= 1)
        *hwcap |= HWCAP_IDIVT;

    if (id_field(r->mmfr0, 0) >= 5)
        *hwcap |= HWCAP_LPAE;

    int aes = id_field(r->isar5, 4);
    if (aes >= 2)
        *hwcap2 |= HWCAP2_PMULL;
    if (aes >= 1)
        *hwcap2 |= HWCAP2_AES;
    if (id_field(r->isar5, 8) >= 1)
        *hwcap2 |= HWCAP2_SHA1;
    if (id_field(r->isar5, 12) >= 1)
        *hwcap2 |= HWCAP2_SHA2;
    if (id_field(r->isar5, 16) >= 1)
        *hwcap2 |= HWCAP2_CRC32;
    if (id_field(r->isar6, 12) >= 1)
        *hwcap2 |= HWCAP2_SB;
    if (id_field(r->pfr2, 4) >= 1)
        *hwcap2 |= HWCAP2_SSBS;
}

u32 arm_hwcap_fixup(u32 hwcap, const struct arm_id_regs *r)
{
    // ARM1136 r0 has no thread-ID registers.
    if ((r->midr & 0xff00fff0) == 0x4100b360 && ((r->midr >> 20) & 3) == 0)
        hwcap &= ~HWCAP_TLS;

    if ((r->midr & 0x000f0000) != 0x000f0000)
        return hwcap;

    // With exclusive byte accesses the swap instruction need not be atomic
    // between cores: advertise LDREX/STREX only.
    u32 sync = (r->isar3 >> 12) & 0xf, frac = (r->isar4 >> 20) & 0xf;
    if (sync >= 2 || (sync == 1 && frac >= 3))
        hwcap &= ~HWCAP_SWP;
    return hwcap;
}

u32 arm_cacheid(int arch, u32 ctr, u32 l1i_ccsidr)
{
    if (arch < CPU_ARCH_ARMv6)
        return CACHEID_VIVT;

    bool v7 = ((ctr >> 29) & 7) == 4;
    u32 id;
    if (v7) {
        id = CACHEID_VIPT_NONALIASING;
        switch ((ctr >> 14) & 3) {
        case 1:
            id |= CACHEID_ASID_TAGGED;
            break;
        case 3:
            id |= CACHEID_PIPT;
            break;
        }
    } else {
        id = (ctr & (1u << 23)) ? CACHEID_VIPT_ALIASING : CACHEID_VIPT_NONALIASING;
    }
    if (id & CACHEID_PIPT)
        return id;

    bool ialias;
    if (v7) {
        u32 line = 4u << ((l1i_ccsidr & 7) + 2);
        u32 sets = ((l1i_ccsidr >> 13) & 0x7fff) + 1;
        ialias = line * sets > 4096u;
    } else {
        ialias = ctr & (1u << 11);
    }
    if (ialias)
        id |= CACHEID_VIPT_I_ALIASING;
    return id;
}

const char *arm_dcache_name(u32 id)
{
    return (id & CACHEID_VIPT_NONALIASING) ? "PIPT / VIPT nonaliasing" : "unknown";
}

const char *arm_icache_name(u32 id)
{
    if (id & CACHEID_ASID_TAGGED)
        return "VIVT ASID tagged";
    if (id & CACHEID_VIPT_I_ALIASING)
        return "VIPT aliasing";
    if (id & CACHEID_PIPT)
        return "PIPT";
    if (id & CACHEID_VIPT_NONALIASING)
        return "VIPT nonaliasing";
    return "unknown";
}
