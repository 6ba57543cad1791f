// The memory types an ARMv7 multiprocessor with TEX remap ends up with, and
// the policy decisions on the way.
#include <asm/cpuarch.h>
#include <asm/mach/map.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <string.h>

int cpu_architecture(void) { return CPU_ARCH_ARMv7; }
unsigned long long memparse(const char *ptr, char **retptr) { return strtoull(ptr, retptr, 0); }

namespace {

constexpr u32 kCrV7 = 0x10c5387d;    // SCTLR after set-up: XP (23) and TRE (28) set
constexpr u32 kMmfr0A7 = 0x10101105; // VMSAv7 with PXN
constexpr unsigned long kBootSectionFlags = 0x11c0e;

struct mem_type initial_types[MT_NR_TYPES];
pteval_t initial_protection_map[16];
pmdval_t initial_user_pmd_table;

class MemTypes : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool saved;
        if (!saved) {
            memcpy(initial_types, mem_types, sizeof(mem_types));
            memcpy(initial_protection_map, protection_map, sizeof(protection_map));
            initial_user_pmd_table = user_pmd_table;
            saved = true;
        }
        memcpy(mem_types, initial_types, sizeof(mem_types));
        memcpy(protection_map, initial_protection_map, sizeof(protection_map));
        user_pmd_table = initial_user_pmd_table;
        ecc_mask = 0;
        host_take_log();
    }
};

TEST_F(MemTypes, Armv7MultiprocessorTable)
{
    init_default_cache_policy(kBootSectionFlags);
    EXPECT_EQ(cachepolicy, (unsigned)CPOLICY_WRITEALLOC);
    __build_mem_type_table(CPU_ARCH_ARMv7, kCrV7, kMmfr0A7, true);

    const struct {
        pteval_t pte;
        pmdval_t l1, sect;
    } want[MT_NR_TYPES] = {
        { 0x653, 0x41, 0x11452 }, { 0x273, 0x41, 0x01452 }, { 0x66f, 0x41, 0x1045e }, { 0x667, 0x41, 0x10456 },
        { 0x243, 0x41, 0x00052 }, { 0, 0, 0x0841e },        { 0, 0, 0x0941a },        { 0x4df, 0x61, 0 },
        { 0x5df, 0x61, 0 },       { 0x45f, 0x01, 0x1140e }, { 0x65f, 0x01, 0x1141e }, { 0x6df, 0x01, 0x1941e },
        { 0, 0, 0x0940e },        { 0x447, 0x01, 0x10406 }, { 0x243, 0x01, 0x00012 }, { 0x043, 0x01, 0 },
        { 0x243, 0x01, 0x10412 }, { 0x65f, 0x01, 0 },
    };
    for (unsigned int i = 0; i < MT_NR_TYPES; i++) {
        EXPECT_EQ(mem_types[i].prot_pte, want[i].pte) << "type " << i;
        EXPECT_EQ(mem_types[i].prot_l1, want[i].l1) << "type " << i;
        EXPECT_EQ(mem_types[i].prot_sect, want[i].sect) << "type " << i;
    }
    EXPECT_EQ(pgprot_user, 0x41fu);
    EXPECT_EQ(pgprot_kernel, 0x45fu);
    EXPECT_EQ(user_pmd_table, 0x35u); // PXNTABLE with VMSAv7 field >= 4

    const pteval_t want_map[16] = { 0xa83, 0x383, 0x383, 0x383, 0x183, 0x183, 0x183, 0x183,
                                    0xa83, 0x383, 0x303, 0x303, 0x183, 0x183, 0x103, 0x103 };
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(protection_map[i], want_map[i] | 0x41c) << i;

    std::string log = host_take_log();
    EXPECT_NE(log.find("Memory policy: Data cache writealloc"), std::string::npos) << log;
    EXPECT_EQ(log.find("Forcing"), std::string::npos) << log;

    EXPECT_EQ(get_mem_type(MT_MEMORY_DMA_READY), &mem_types[MT_MEMORY_DMA_READY]);
    EXPECT_EQ(get_mem_type(MT_NR_TYPES), nullptr);
}

// Boot flags asking for write-back without sharing: a multiprocessor needs
// both write-allocate and shared mappings, and says so.
TEST_F(MemTypes, MultiprocessorForcesWriteAllocAndSharing)
{
    init_default_cache_policy(0x0c0e); // C|B, not shared
    EXPECT_EQ(cachepolicy, (unsigned)CPOLICY_WRITEBACK);
    __build_mem_type_table(CPU_ARCH_ARMv7, kCrV7, kMmfr0A7, true);
    std::string log = host_take_log();
    EXPECT_NE(log.find("Forcing write-allocate cache policy for SMP"), std::string::npos) << log;
    EXPECT_NE(log.find("Forcing shared mappings for SMP"), std::string::npos) << log;
    EXPECT_EQ(cachepolicy, (unsigned)CPOLICY_WRITEALLOC);
    EXPECT_EQ(mem_types[MT_MEMORY_RW].prot_sect, 0x1141eu);
}

TEST_F(MemTypes, EccAndUnknownPolicy)
{
    init_default_cache_policy(0x10c02); // no cache bits at all: uncached
    EXPECT_EQ(cachepolicy, (unsigned)CPOLICY_UNCACHED);
    init_default_cache_policy(0x11c06); // TEX[0] with B only: no policy has it
    EXPECT_NE(host_take_log().find("ERROR: could not find cache policy"), std::string::npos);

    init_default_cache_policy(kBootSectionFlags);
    ecc_mask = 0x200;
    __build_mem_type_table(CPU_ARCH_ARMv7, kCrV7, kMmfr0A7, true);
    EXPECT_EQ(mem_types[MT_MEMORY_RWX].prot_sect, 0x1140eu | 0x200);
    EXPECT_EQ(mem_types[MT_HIGH_VECTORS].prot_l1, 0x261u);
    EXPECT_NE(host_take_log().find("Memory policy: ECC enabled, Data cache writealloc"), std::string::npos);
}

} // namespace
