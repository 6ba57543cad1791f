// Static device mappings made at start-up and the sections reserved beside
// them.
#include "ioremap_env.h"
#include "vmap_check.h"
#include <asm/pgtable.h>

#include <gtest/gtest.h>

namespace {

struct static_vm *static_at(unsigned long addr)
{
    struct static_vm *svm;
    list_for_each_entry(svm, &static_vmlist, list)
        if ((unsigned long)svm->vm.addr == addr)
            return svm;
    return nullptr;
}

TEST(Iotable, MapsRecordsAndReservesTheEmptyHalfOfEachPair)
{
    const struct map_desc io[] = {
        // Starts on an odd section: the even half below is empty.
        { 0xf0500000, 0x09000, 0x100000, MT_IO_SHARED },
        // Ends on an odd section whose pair already holds a table: nothing.
        { 0xf0800000, 0x0a000, 0x100000, MT_IO_WC },
        // Ends on an odd section with the other half empty.
        { 0xf0a00000, 0x0b000, 0x100000, MT_IO_SHARED },
        // Not page aligned at its start: rounded out to whole pages.
        { 0xf0c00800, 0x0c000, 0x1000, MT_IO_SHARED },
    };
    pmd_pair(swapper_pg_dir, 0xf0900000)[1] = 0x1;

    iotable_init(io, 0); // nothing for an empty table
    EXPECT_TRUE(list_empty(&static_vmlist));
    iotable_init(io, 4);
    fill_pmd_gaps();
    vmalloc_init_once();

    ASSERT_EQ(host_created_mappings.size(), 4u);
    EXPECT_EQ(host_created_mappings[1].virtual_, 0xf0800000u);

    struct static_vm *dev = static_at(0xf0500000);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->vm.flags, VM_IOREMAP | VM_ARM_STATIC_MAPPING | VM_ARM_MTYPE(MT_IO_SHARED));
    EXPECT_EQ(dev->vm.phys_addr, 0x09000000u);
    EXPECT_EQ(dev->vm.size, 0x100000u);
    struct static_vm *odd = static_at(0xf0c00000);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->vm.size, 0x2000u);
    EXPECT_EQ(static_at(0xf0800000)->vm.flags & VM_ARM_MTYPE_MASK, VM_ARM_MTYPE(MT_IO_WC));

    // The reserved halves: empty mappings of one section, nothing else.
    const unsigned long gaps[] = { 0xf0400000, 0xf0b00000 };
    for (unsigned long gap : gaps) {
        struct static_vm *svm = static_at(gap);
        ASSERT_NE(svm, nullptr) << std::hex << gap;
        EXPECT_EQ(svm->vm.flags, VM_IOREMAP | VM_ARM_EMPTY_MAPPING);
        EXPECT_EQ(svm->vm.size, SECTION_SIZE);
    }
    EXPECT_EQ(static_at(0xf0900000), nullptr);
    EXPECT_EQ(static_at(0xf0600000), nullptr);

    // The list stays sorted, and vmalloc never hands out any of it.
    unsigned long last = 0;
    struct static_vm *svm;
    int n = 0;
    list_for_each_entry(svm, &static_vmlist, list) {
        EXPECT_GT((unsigned long)svm->vm.addr, last);
        last = (unsigned long)svm->vm.addr;
        EXPECT_EQ(find_vm_area(svm->vm.addr), &svm->vm);
        n++;
    }
    EXPECT_EQ(n, 6);
    check_sets();
}

} // namespace
