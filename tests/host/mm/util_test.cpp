// String and buffer duplication, kvmalloc's fallback and kvfree's choice.
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/smp.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <set>

// A stand-in read-only data section holding one constant string.
__asm__(".section .rodata.norix_test,\"a\"\n"
        ".globl __start_rodata\n__start_rodata:\n"
        ".globl test_const_string\ntest_const_string: .asciz \"constant\"\n"
        ".globl __end_rodata\n__end_rodata:\n"
        ".previous\n");
extern "C" const char test_const_string[];

namespace {
std::set<const void *> vmalloc_blocks;
unsigned long last_vm_flags;
} // namespace

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller)
{
    void *p = malloc(size);
    vmalloc_blocks.insert(p);
    last_vm_flags = vm_flags;
    return p;
}
void *__vmalloc(unsigned long size, gfp_t gfp_mask)
{
    return __vmalloc_node_range(size, 1, 0, 0, gfp_mask, 0, 0, -1, nullptr);
}
bool is_vmalloc_addr(const void *x) { return vmalloc_blocks.count(x); }
void vfree(const void *addr)
{
    vmalloc_blocks.erase(addr);
    free((void *)addr);
}

TEST(MmUtil, Duplicates)
{
    char *s = kstrdup("hello", GFP_KERNEL);
    EXPECT_STREQ(s, "hello");
    kfree(s);
    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    s = kstrndup("hello", 3, GFP_KERNEL);
    EXPECT_STREQ(s, "hel");
    kfree(s);
    s = kmemdup_nul("abcdef", 4, GFP_KERNEL);
    EXPECT_STREQ(s, "abcd");
    kfree(s);

    // Read-only data is shared, not copied, and never freed.
    EXPECT_EQ(kstrdup_const(test_const_string, GFP_KERNEL), test_const_string);
    kfree_const(test_const_string);
    char local[] = "stack";
    const char *c = kstrdup_const(local, GFP_KERNEL);
    EXPECT_NE(c, local);
    EXPECT_STREQ(c, "stack");
    kfree_const(c);

    host_fail_alloc_after(0);
    EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
    host_fail_alloc_after(-1);
    EXPECT_EQ(host_live_allocs(), 0);
}

TEST(MmUtil, KvmallocFallsBackOnlyWhenItMaySleep)
{
    host_fail_alloc_after(0);
    void *p = kvmalloc(4097, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(p));
    EXPECT_EQ(last_vm_flags, (unsigned long)VM_ALLOW_HUGE_VMAP);
    kvfree(p);
    EXPECT_TRUE(vmalloc_blocks.empty());

    host_fail_alloc_after(0);
    EXPECT_EQ(kvmalloc(4097, GFP_ATOMIC), nullptr);
    // Small requests never fall back.
    host_fail_alloc_after(0);
    EXPECT_EQ(kvmalloc(4096, GFP_KERNEL), nullptr);
    host_fail_alloc_after(-1);

    p = kvmalloc(100, GFP_KERNEL);
    EXPECT_FALSE(is_vmalloc_addr(p));
    p = kvrealloc(p, 100, 200, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kvrealloc(p, 200, 50, GFP_KERNEL), p);
    kvfree_sensitive(p, 200);
    EXPECT_EQ(host_live_allocs(), 0);

    EXPECT_EQ(__vmalloc_array(0x10000, 0x10001, GFP_KERNEL), nullptr);
}

TEST(MmUtil, CommitLimitAndBatch)
{
    atomic_long_set(&_totalram_pages, 100000);
    EXPECT_EQ(vm_commit_limit(), 50000ul);
    sysctl_overcommit_kbytes = 1;
    EXPECT_EQ(vm_commit_limit(), 0ul);
    sysctl_overcommit_kbytes = 0;
    mm_compute_batch(0);
    EXPECT_EQ(vm_committed_as_batch, (int)(100000 / nr_cpu_ids / 4));
    mm_compute_batch(2);
    EXPECT_EQ(vm_committed_as_batch, (int)(100000 / nr_cpu_ids / 256));
    atomic_long_set(&_totalram_pages, 10000);
    mm_compute_batch(2);
    EXPECT_EQ(vm_committed_as_batch, 32);
    atomic_long_set(&_totalram_pages, 0);
}
