// Identification-register decoding: architecture code, capabilities and
// cache type for the cores and register values the boot code meets.
#include <gtest/gtest.h>
#include "../../../arch/arm/kernel/cpuid.h"
#include <asm/cachetype.h>
#include <asm/cpuarch.h>
#include <asm/hwcap.h>

TEST(CpuArch, FromMidr)
{
    struct {
        u32 midr, mmfr0;
        int arch;
    } cases[] = {
        {0x410fc075, 0x10101105, CPU_ARCH_ARMv7}, // Cortex-A7: VMSAv7
        {0x410fc075, 0x00000030, CPU_ARCH_ARMv7}, // PMSAv7 counts too
        {0x410fb767, 0x01130003, CPU_ARCH_ARMv7}, // ARM1176: VMSA field 3
        {0x410fb767, 0x00000002, CPU_ARCH_ARMv6}, // VMSAv6
        {0x410fb767, 0x00000020, CPU_ARCH_ARMv6},
        {0x410fb767, 0x00000001, CPU_ARCH_UNKNOWN},
        {0x41000000, 0, CPU_ARCH_UNKNOWN},        // (midr & 0x8f000) == 0
        {0x41807000, 0, CPU_ARCH_ARMv4T},         // ARM7 with bit 23
        {0x41007000, 0, CPU_ARCH_ARMv3},
        {0x41069260, 0, CPU_ARCH_ARMv5TEJ},       // ARM926: bits 16-18 = 6, plus 1
        {0x41029200, 0, CPU_ARCH_ARMv4T},         // field 2 -> 3
        {0x41009200, 0, CPU_ARCH_UNKNOWN},        // field 0 stays unknown
        {0x410e9200, 0, CPU_ARCH_UNKNOWN},        // bit 19 set, not CPUID scheme
    };
    for (auto &c : cases)
        EXPECT_EQ(arm_cpu_arch(c.midr, c.mmfr0), c.arch) << std::hex << c.midr << " " << c.mmfr0;
}

TEST(CpuArch, Names)
{
    EXPECT_STREQ(arm_arch_name(CPU_ARCH_ARMv7), "7");
    EXPECT_STREQ(arm_arch_name(CPU_ARCH_ARMv6), "6TEJ");
    EXPECT_STREQ(arm_arch_name(0), "undefined/unknown");
    EXPECT_STREQ(arm_arch_name(11), "?(12)");
    EXPECT_STREQ(arm_arch_name(16), "?(17)");
}

// The ID registers of QEMU's Cortex-A7.
static arm_id_regs cortex_a7()
{
    arm_id_regs r{};
    r.midr = 0x410fc075;
    r.mmfr0 = 0x10101105;
    r.isar0 = 0x02101110;
    r.isar3 = 0x11112131;
    r.isar4 = 0x10011142;
    r.isar5 = 0;
    return r;
}

TEST(Hwcaps, CortexA7)
{
    arm_id_regs r = cortex_a7();
    u32 hw = 0x8097, hw2 = 0;
    arm_cpuid_hwcaps(&r, &hw, &hw2);
    hw = arm_hwcap_fixup(hw, &r);
    EXPECT_EQ(hw, (0x8097u & ~HWCAP_SWP) | HWCAP_IDIVA | HWCAP_IDIVT | HWCAP_LPAE);
    EXPECT_EQ(hw2, 0u);
}

TEST(Hwcaps, SignedFieldsAndLevels)
{
    struct {
        u32 isar0, mmfr0, isar5, isar6, pfr2;
        u32 hw, hw2;
    } cases[] = {
        {0x01000000, 0, 0, 0, 0, HWCAP_IDIVT, 0},
        {0x0f000000, 0, 0, 0, 0, 0, 0},                 // negative: none
        {0x08000000, 0x8, 0, 0, 0, 0, 0},               // negative division and LPAE fields
        {0, 0x4, 0, 0, 0, 0, 0},                        // long descriptors need 5
        {0, 0, 0x00011110, 0, 0, 0, HWCAP2_AES | HWCAP2_SHA1 | HWCAP2_SHA2 | HWCAP2_CRC32},
        {0, 0, 0x00000020, 0, 0, 0, HWCAP2_AES | HWCAP2_PMULL},
        {0, 0, 0x000000f0, 0, 0, 0, 0},
        {0, 0, 0, 0x00001000, 0x00000010, 0, HWCAP2_SB | HWCAP2_SSBS},
    };
    for (auto &c : cases) {
        arm_id_regs r{};
        r.midr = 0x410fc075;
        r.isar0 = c.isar0;
        r.mmfr0 = c.mmfr0;
        r.isar5 = c.isar5;
        r.isar6 = c.isar6;
        r.pfr2 = c.pfr2;
        u32 hw = 0, hw2 = 0;
        arm_cpuid_hwcaps(&r, &hw, &hw2);
        EXPECT_EQ(hw, c.hw) << std::hex << c.isar0 << " " << c.mmfr0;
        EXPECT_EQ(hw2, c.hw2) << std::hex << c.isar5;
    }
}

TEST(Hwcaps, Fixups)
{
    struct {
        u32 midr, isar3, isar4, in, out;
    } cases[] = {
        {0x4107b360, 0, 0, 0x8097, 0x8097 & ~HWCAP_TLS},     // ARM1136 r0: no TLS
        {0x4117b360, 0, 0, 0x8097, 0x8097},                  // r1 has it
        {0x410fc075, 0x00002000, 0, 0x8097, 0x8096},         // exclusives: no swp
        {0x410fc075, 0x00001000, 0x00300000, 0x8097, 0x8096},
        {0x410fc075, 0x00001000, 0x00200000, 0x8097, 0x8097},
        {0x41069260, 0x00002000, 0, 0x8097, 0x8097},         // no CPUID scheme: untouched
    };
    for (auto &c : cases) {
        arm_id_regs r{};
        r.midr = c.midr;
        r.isar3 = c.isar3;
        r.isar4 = c.isar4;
        EXPECT_EQ(arm_hwcap_fixup(c.in, &r), c.out) << std::hex << c.midr;
    }
}

TEST(Cacheid, Decode)
{
    struct {
        int arch;
        u32 ctr, ccsidr, id;
        const char *d, *i;
    } cases[] = {
        {CPU_ARCH_ARMv5TE, 0x1d152152, 0, CACHEID_VIVT, "unknown", "unknown"},
        // ARMv7 format, 64-byte lines, 256 sets: 16 KiB per way aliases.
        {CPU_ARCH_ARMv7, 0x84448003, 0x201fe00a, CACHEID_VIPT_NONALIASING | CACHEID_VIPT_I_ALIASING,
         "PIPT / VIPT nonaliasing", "VIPT aliasing"},
        // 32-byte lines, 128 sets: exactly 4 KiB does not alias.
        {CPU_ARCH_ARMv7, 0x84448003, 0x000fe009, CACHEID_VIPT_NONALIASING, "PIPT / VIPT nonaliasing",
         "VIPT nonaliasing"},
        {CPU_ARCH_ARMv7, 0x8444c003, 0x201fe00a, CACHEID_VIPT_NONALIASING | CACHEID_PIPT, "PIPT / VIPT nonaliasing",
         "PIPT"},
        {CPU_ARCH_ARMv7, 0x84444003, 0x000fe009, CACHEID_VIPT_NONALIASING | CACHEID_ASID_TAGGED,
         "PIPT / VIPT nonaliasing", "VIVT ASID tagged"},
        // ARMv6 format: bit 23 data aliasing, bit 11 instruction aliasing.
        {CPU_ARCH_ARMv6, 0x1d992992, 0, CACHEID_VIPT_ALIASING | CACHEID_VIPT_I_ALIASING, "unknown", "VIPT aliasing"},
        {CPU_ARCH_ARMv6, 0x1d152152, 0, CACHEID_VIPT_NONALIASING, "PIPT / VIPT nonaliasing", "VIPT nonaliasing"},
    };
    for (auto &c : cases) {
        u32 id = arm_cacheid(c.arch, c.ctr, c.ccsidr);
        EXPECT_EQ(id, c.id) << std::hex << c.ctr;
        EXPECT_STREQ(arm_dcache_name(id), c.d);
        EXPECT_STREQ(arm_icache_name(id), c.i);
    }
}
