// Small services around the allocators: duplicating strings and buffers,
// kmalloc with a vmalloc fallback, page comparison and copying, and the
// commit limit.
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/highmem.h>
#include <norix/vmalloc.h>
#include <norix/preempt.h>
#include <norix/smp.h>
#include <norix/sections.h>
#include <norix/ratelimit.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/swap.h>

// Single node: the node argument of the node-aware calls is not needed.
#define kmalloc_any_node(size, gfp) kmalloc(size, gfp)


bool is_kernel_rodata(unsigned long addr)
{
    return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *buf = (char *)kmalloc_any_node(len, gfp);
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

// Constant strings in read-only data need no copy.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata((unsigned long)s))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
    if (!is_kernel_rodata((unsigned long)x))
        kfree(x);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char *buf = (char *)kmalloc_any_node(len + 1, gfp);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kmalloc_any_node(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    if (!s)
        return nullptr;
    char *buf = (char *)kmalloc_any_node(len + 1, gfp);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
    gfp_t kmalloc_flags = flags;
    void *ret;

    // Larger requests try kmalloc cheaply first: vmalloc is the fallback
    // and gives the must-not-fail behaviour.
    if (size > PAGE_SIZE) {
        kmalloc_flags |= __GFP_NOWARN;
        if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
            kmalloc_flags |= __GFP_NORETRY;
        kmalloc_flags &= ~__GFP_NOFAIL;
    }
    ret = kmalloc_any_node(size, kmalloc_flags);
    if (ret || size <= PAGE_SIZE)
        return ret;

    // vmalloc may sleep.
    if (!gfpflags_allow_blocking(flags))
        return nullptr;
    if (unlikely(size > 0x7fffffffUL)) {
        if (!(flags & __GFP_NOWARN))
            WARN_ON_ONCE(1);
        return nullptr;
    }
    return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, flags, PAGE_KERNEL_PROT, VM_ALLOW_HUGE_VMAP,
                                node, __builtin_return_address(0));
}

void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, NUMA_NO_NODE); }

void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = kvmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

void kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

void kvfree_sensitive(const void *addr, size_t len)
{
    if (likely(!ZERO_OR_NULL_PTR(addr))) {
        memset((void *)addr, 0, len);
        // The compiler must not drop the clearing of memory about to be freed.
        __asm__ __volatile__("" : : "r"(addr) : "memory");
        kvfree(addr);
    }
}

void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags)
{
    void *newp;

    if (oldsize >= newsize)
        return (void *)p;
    newp = kvmalloc(newsize, flags);
    if (!newp)
        return nullptr;
    memcpy(newp, p, oldsize);
    kvfree(p);
    return newp;
}

void *__vmalloc_array(size_t n, size_t size, gfp_t flags)
{
    u32 bytes;

    if (__builtin_mul_overflow((u32)n, (u32)size, &bytes) || n > 0xffffffffUL || size > 0xffffffffUL)
        return nullptr;
    return __vmalloc(bytes, flags);
}

void *vmalloc_array(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL); }
void *__vcalloc(size_t n, size_t size, gfp_t flags) { return __vmalloc_array(n, size, flags | __GFP_ZERO); }
void *vcalloc(size_t n, size_t size) { return __vmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO); }

int memcmp_pages(struct page *page1, struct page *page2)
{
    char *addr1, *addr2;
    int ret;

    preempt_disable();
    addr1 = (char *)kmap_local_page(page1);
    addr2 = (char *)kmap_local_page(page2);
    ret = memcmp(addr1, addr2, PAGE_SIZE);
    kunmap_local(addr2);
    kunmap_local(addr1);
    preempt_enable();
    return ret;
}

void folio_copy(struct folio *dst, struct folio *src)
{
    long nr = folio_nr_pages(src);

    for (long i = 0; i < nr; i++) {
        void *s = kmap_local_page(folio_page(src, i));
        void *d = kmap_local_page(folio_page(dst, i));
        memcpy(d, s, PAGE_SIZE);
        kunmap_local(d);
        kunmap_local(s);
    }
}

/* Commit accounting */

int sysctl_overcommit_memory;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
int mmap_rnd_bits = 8;
int sysctl_legacy_va_layout;
int vm_committed_as_batch = 32;

// Pages the address spaces may commit in all: the overcommit ratio (or
// the absolute size) of RAM, plus swap (none until swap exists).
unsigned long vm_commit_limit(void)
{
    unsigned long allowed;

    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = totalram_pages() * sysctl_overcommit_ratio / 100;
    return allowed + total_swap_pages;
}

// The committed-memory counter's per-CPU batch: larger with more memory per
// CPU, small under strict accounting so that the sum stays close.
void mm_compute_batch(int overcommit_policy)
{
    unsigned long memsized_batch;
    s32 nr = nr_cpu_ids;
    s32 batch = max(32, nr * 2);
    unsigned long ram_pages = totalram_pages();

    if (overcommit_policy == 2)
        memsized_batch = ram_pages / nr / 256;
    else
        memsized_batch = ram_pages / nr / 4;
    vm_committed_as_batch = max_t(s32, min(memsized_batch, 0x7fffffffUL), batch);
}

// Pages committed by all address spaces.
struct percpu_counter vm_committed_as;

void __init mmap_init(void)
{
    int ret = percpu_counter_init(&vm_committed_as, 0, GFP_KERNEL);
    if (ret)
        panic("Failed to allocate vm_committed_as\n");
}

void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }
void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

unsigned long vm_memory_committed(void) { return (unsigned long)percpu_counter_sum_positive(&vm_committed_as); }

static DEFINE_RATELIMIT_STATE(vm_enough_memory_rs, 5 * HZ, 10);

// Charge pages to the commit counter under the overcommit policy; a
// refusal takes the charge back.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    vm_acct_memory(pages);

    if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
        return 0;
    if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
        if ((unsigned long)pages <= totalram_pages() + total_swap_pages)
            return 0;
        goto error;
    }
    {
        long allowed = (long)vm_commit_limit();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            allowed -= min_t(long, (long)(mm->total_vm / 32), reserve);
        }
        if (percpu_counter_read_positive(&vm_committed_as) < allowed)
            return 0;
    }
error:
    if (__ratelimit(&vm_enough_memory_rs))
        pr_warn("%s: pid: %d, comm: %s, not enough memory for the allocation\n", "__vm_enough_memory",
                current->pid, current->comm);
    vm_unacct_memory(pages);
    return -ENOMEM;
}
