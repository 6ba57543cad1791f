// ioremap's reuse of the static mappings made at start-up.
#include "ioremap_env.h"
#include "vmap_check.h"
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/io.h>
#include <asm/mach/map.h>
#include <norix/slab.h>
#include <host/layer.h>

#include <gtest/gtest.h>

namespace {

struct static_vm dev, wc;

void init()
{
    static bool done;
    if (done)
        return;
    done = true;
    // Registered out of order: the list is kept sorted by address.
    wc.vm = { nullptr, (void *)0xf0200000, 0x100000, VM_IOREMAP | VM_ARM_STATIC_MAPPING | VM_ARM_MTYPE(MT_IO_WC),
              nullptr, 0, 0x0a000000, nullptr };
    add_static_vm_early(&wc);
    dev.vm = { nullptr, (void *)0xf0000000, 0x100000,
               VM_IOREMAP | VM_ARM_STATIC_MAPPING | VM_ARM_MTYPE(MT_IO_SHARED), nullptr, 0, 0x09000000, nullptr };
    add_static_vm_early(&dev);
    vmalloc_init_once();
}

TEST(IoremapStatic, ListSortedAndSearchedByAddress)
{
    init();
    ASSERT_EQ(list_first_entry(&static_vmlist, struct static_vm, list), &dev);
    ASSERT_EQ(list_last_entry(&static_vmlist, struct static_vm, list), &wc);
    struct {
        unsigned long addr;
        struct static_vm *want;
    } cases[] = {
        { 0xf0000000, &dev }, { 0xf00fffff, &dev }, { 0xf0100000, nullptr },
        { 0xf0250000, &wc },  { 0xf0300000, nullptr }, { 0xefffffff, nullptr },
    };
    for (auto &c : cases)
        EXPECT_EQ(find_static_vm_vaddr((void *)c.addr), c.want) << std::hex << c.addr;
    // Both are busy ranges of the area allocator.
    EXPECT_EQ(find_vm_area((void *)0xf0280000), &wc.vm);
}

// Same type and wholly inside: the static mapping is lent out, nothing is
// mapped, and iounmap leaves it in place. Another type, or a range that
// runs past the end, gets an area of its own.
TEST(IoremapStatic, ReusedOnlyForTheSameTypeAndAWholeFit)
{
    init();
    int maps = host_io_maps;
    void *p = ioremap(0x09001234, 0x100);
    EXPECT_EQ(p, (void *)0xf0001234);
    void *last = ioremap(0x090ff000, 0x1000);
    EXPECT_EQ(last, (void *)0xf00ff000);
    EXPECT_EQ(host_io_maps, maps);
    iounmap(p);
    iounmap(last);
    EXPECT_EQ(find_vm_area((void *)0xf0000000), &dev.vm);

    void *other_type = ioremap_wc(0x09000000, 0x1000);
    void *past_end = ioremap(0x090ff000, 0x2000);
    void *wc_hit = ioremap_wc(0x0a080000, 0x10);
    EXPECT_EQ(wc_hit, (void *)0xf0280000);
    EXPECT_EQ(host_io_maps, maps + 2);
    for (void *q : { other_type, past_end }) {
        EXPECT_EQ(find_static_vm_vaddr(q), nullptr);
        ASSERT_NE(find_vm_area(q), nullptr);
        iounmap(q);
        EXPECT_EQ(find_vm_area(q), nullptr);
    }
    check_sets();
}

} // namespace
