#include "vmap_check.h"
#include <norix/cpumask.h>
#include <norix/smp.h>
#include <norix/xarray.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

void *high_memory = (void *)0xe0000000ul;
std::map<unsigned long, struct page *> host_ptes;

struct vm_struct early_a, early_b;

// The page-table side of mapping, kept as a map so that tests can see what
// is mapped where.
int vmap_pages_range(unsigned long addr, unsigned long end, u32, struct page **pages, unsigned int)
{
    for (; addr < end; addr += 4096) {
        struct page *page = *pages++;
        if (WARN_ON(host_ptes.count(addr)) || WARN_ON(!page))
            return -ENOMEM;
        host_ptes[addr] = page;
    }
    return 0;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
    host_ptes.erase(host_ptes.lower_bound(start), host_ptes.lower_bound(end));
}

void flush_cache_vunmap(unsigned long, unsigned long) {}
// Freeing of whole areas is not exercised by these tests.
void vfree_deferred_init(void) {}
u32 vmalloc_prot(void) { return 0; }

void vmalloc_init_once()
{
    static bool done;
    if (done)
        return;
    done = true;
    radix_tree_init();
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        set_cpu_possible(cpu, true);
        set_cpu_online(cpu, true);
    }
    early_a.size = 3 * 4096;
    vm_area_register_early(&early_a, 4096);
    early_b.size = 2 * 4096;
    vm_area_register_early(&early_b, 64 * 1024);
    vmalloc_init();
}

namespace {

struct vmap_area *va_of(struct rb_node *n) { return rb_entry(n, struct vmap_area, rb_node); }

// Returns the subtree's largest size, checking every node's record of it.
unsigned long check_max(struct rb_node *n, bool *ok)
{
    if (!n)
        return 0;
    struct vmap_area *va = va_of(n);
    unsigned long m = std::max({ va->va_end - va->va_start, check_max(n->rb_left, ok), check_max(n->rb_right, ok) });
    if (va->subtree_max_size != m) {
        ADD_FAILURE() << std::hex << "subtree_max_size of 0x" << va->va_start << " is 0x" << va->subtree_max_size
                      << ", subtree holds 0x" << m;
        *ok = false;
    }
    return m;
}

void check_set(struct rb_root *root, struct list_head *head, bool may_touch,
               std::vector<std::pair<unsigned long, unsigned long>> *all)
{
    struct rb_node *n = rb_first(root);
    unsigned long prev_end = 0;
    struct vmap_area *va;
    list_for_each_entry(va, head, list) {
        ASSERT_EQ(n, &va->rb_node) << "list and tree disagree";
        ASSERT_LT(va->va_start, va->va_end);
        if (may_touch)
            ASSERT_GE(va->va_start, prev_end) << "ranges overlap";
        else
            ASSERT_GT(va->va_start, prev_end) << "free ranges touch or overlap";
        prev_end = va->va_end;
        all->push_back({ va->va_start, va->va_end });
        n = rb_next(n);
    }
    ASSERT_EQ(n, nullptr) << "tree holds more than the list";
}

} // namespace

void check_sets()
{
    std::vector<std::pair<unsigned long, unsigned long>> all;
    ASSERT_NO_FATAL_FAILURE(check_set(&free_vmap_area_root, &free_vmap_area_list, false, &all));
    ASSERT_NO_FATAL_FAILURE(check_set(&vmap_area_root, &vmap_area_list, true, &all));
    // Adjacent lazily freed ranges are merged as well.
    ASSERT_NO_FATAL_FAILURE(check_set(&purge_vmap_area_root, &purge_vmap_area_list, false, &all));
    bool ok = true;
    check_max(free_vmap_area_root.rb_node, &ok);
    ASSERT_TRUE(ok);
    std::sort(all.begin(), all.end());
    unsigned long cursor = 1;
    for (auto &[s, e] : all) {
        ASSERT_EQ(s, cursor) << std::hex << "gap or overlap at 0x" << cursor;
        cursor = e;
    }
    ASSERT_EQ(cursor, 0xfffffffful);
}
