// The kernel virtual area allocator: busy, free and lazily freed ranges of
// the address space, the lowest-fit search and the batched lazy purge.
//
// The three sets are address-ordered lists. The free set is searched from
// its lowest range up, which finds the same lowest fitting address as a
// size-augmented search tree would, in linear rather than logarithmic time.
#include "vmalloc_internal.h"
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/atomic.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/kernel.h>

#if __has_include(<asm/tlbflush.h>)
#include <asm/tlbflush.h>
#else
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
#endif

bool vmap_initialized;

DEFINE_SPINLOCK(vmap_area_lock);
LIST_HEAD(vmap_area_list);
LIST_HEAD(free_vmap_area_list);
LIST_HEAD(purge_vmap_area_list);
atomic_long_t vmap_lazy_nr;

namespace {

DEFINE_SPINLOCK(free_vmap_area_lock);
DEFINE_SPINLOCK(purge_vmap_area_lock);
// Serialises purges. A sleeping lock once one exists: purges only run where
// the caller could sleep.
DEFINE_SPINLOCK(vmap_purge_lock);
DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

enum fit_type { NOTHING_FIT = 0, FL_FIT_TYPE = 1, LE_FIT_TYPE = 2, RE_FIT_TYPE = 3, NE_FIT_TYPE = 4 };

inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

} // namespace

struct kmem_cache *vmap_area_cachep;

unsigned long lazy_max_pages(void)
{
    // fls(online CPUs) * 32 MiB of pages.
    unsigned int cpus = nr_cpu_ids;
    unsigned int log = cpus ? 32 - __builtin_clz(cpus) : 0;
    return log * (32ul << 20) / 4096;
}

namespace {

// Address-ordered insertion; an overlap means a double free or a corrupt
// set, and the record is then left unlinked.
bool link_va(struct vmap_area *va, struct list_head *head)
{
    struct list_head *pos = head;
    struct vmap_area *tmp;
    list_for_each_entry(tmp, head, list) {
        if (va->va_end <= tmp->va_start)
            break;
        if (va->va_start >= tmp->va_end) {
            pos = &tmp->list;
            continue;
        }
        pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end, tmp->va_start,
                tmp->va_end);
        return false;
    }
    list_add(&va->list, pos);
    return true;
}

void unlink_va(struct vmap_area *va)
{
    if (WARN_ON(list_empty(&va->list)))
        return;
    list_del_init(&va->list);
}

// Places a released range into an address-ordered set, merging it with the
// neighbours it touches. Returns the record that now holds the range, or
// NULL when the range overlapped (nothing changed).
struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct list_head *head)
{
    struct list_head *prev_pos = head;
    struct vmap_area *tmp;
    list_for_each_entry(tmp, head, list) {
        if (va->va_end <= tmp->va_start)
            break;
        if (va->va_start >= tmp->va_end) {
            prev_pos = &tmp->list;
            continue;
        }
        pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end, tmp->va_start,
                tmp->va_end);
        return nullptr;
    }
    struct list_head *next_pos = prev_pos->next;
    bool merged = false;

    if (next_pos != head) {
        struct vmap_area *sibling = list_entry(next_pos, struct vmap_area, list);
        if (sibling->va_start == va->va_end) {
            sibling->va_start = va->va_start;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (prev_pos != head) {
        struct vmap_area *sibling = list_entry(prev_pos, struct vmap_area, list);
        if (sibling->va_end == va->va_start) {
            if (merged)
                list_del_init(&va->list);
            sibling->va_end = va->va_end;
            kmem_cache_free(vmap_area_cachep, va);
            va = sibling;
            merged = true;
        }
    }
    if (!merged)
        list_add(&va->list, prev_pos);
    return va;
}

bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart)
{
    unsigned long nva_start_addr;
    if (va->va_start > vstart)
        nva_start_addr = ALIGN(va->va_start, align);
    else
        nva_start_addr = ALIGN(vstart, align);
    if (nva_start_addr < vstart && nva_start_addr + size < nva_start_addr)
        return false;
    if (nva_start_addr + size < nva_start_addr || nva_start_addr < vstart)
        return false;
    return nva_start_addr + size <= va->va_end;
}

struct vmap_area *find_vmap_lowest_match(unsigned long size, unsigned long align, unsigned long vstart)
{
    struct vmap_area *va;
    list_for_each_entry(va, &free_vmap_area_list, list) {
        if (va->va_end <= vstart)
            continue;
        if (is_within_this_va(va, size, align, vstart))
            return va;
    }
    return nullptr;
}

enum fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start_addr, unsigned long size)
{
    if (nva_start_addr < va->va_start || nva_start_addr + size > va->va_end)
        return NOTHING_FIT;
    if (va->va_start == nva_start_addr)
        return va->va_end == nva_start_addr + size ? FL_FIT_TYPE : LE_FIT_TYPE;
    if (va->va_end == nva_start_addr + size)
        return RE_FIT_TYPE;
    return NE_FIT_TYPE;
}

// Cuts [nva_start_addr, +size) out of the free range va; -1 on failure.
int va_clip(struct vmap_area *va, unsigned long nva_start_addr, unsigned long size)
{
    struct vmap_area *lva = nullptr;
    switch (classify_va_fit_type(va, nva_start_addr, size)) {
    case NOTHING_FIT:
        return -1;
    case FL_FIT_TYPE:
        unlink_va(va);
        kmem_cache_free(vmap_area_cachep, va);
        break;
    case LE_FIT_TYPE:
        va->va_start += size;
        break;
    case RE_FIT_TYPE:
        va->va_end = nva_start_addr;
        break;
    case NE_FIT_TYPE:
        // The spare taken before the lock spares a sleeping allocation here.
        lva = __this_cpu_read(ne_fit_preload_node);
        __this_cpu_write(ne_fit_preload_node, nullptr);
        if (!lva) {
            lva = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
            if (!lva)
                return -1;
        }
        lva->va_start = va->va_start;
        lva->va_end = nva_start_addr;
        lva->flags = 0;
        va->va_start = nva_start_addr + size;
        // The lower remainder sits right before va.
        list_add_tail(&lva->list, &va->list);
        break;
    }
    return 0;
}

unsigned long va_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
    struct vmap_area *va = find_vmap_lowest_match(size, align, vstart);
    if (unlikely(!va))
        return vend;
    unsigned long nva_start_addr = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    if (nva_start_addr + size > vend)
        return vend;
    if (WARN_ON_ONCE(va_clip(va, nva_start_addr, size)))
        return vend;
    return nva_start_addr;
}

void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
    struct vmap_area *va = nullptr;
    if (!this_cpu_read(ne_fit_preload_node))
        va = static_cast<struct vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node));
    spin_lock(lock);
    if (va) {
        if (__this_cpu_read(ne_fit_preload_node))
            kmem_cache_free(vmap_area_cachep, va);
        else
            __this_cpu_write(ne_fit_preload_node, va);
    }
}

} // namespace

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                                  int node, gfp_t gfp_mask, unsigned long va_flags)
{
    bool purged = false;
    if (unlikely(!size || (size & 4095) || !align || (align & (align - 1))))
        return static_cast<struct vmap_area *>(ERR_PTR(-EINVAL));
    if (unlikely(!vmap_initialized))
        return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));

    gfp_mask &= 0xbece0u;
    struct vmap_area *va = static_cast<struct vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, gfp_mask, node));
    if (unlikely(!va))
        return static_cast<struct vmap_area *>(ERR_PTR(-ENOMEM));

retry:
    preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
    unsigned long addr = va_alloc(size, align, vstart, vend);
    spin_unlock(&free_vmap_area_lock);

    if (unlikely(addr == vend)) {
        if (!purged) {
            reclaim_and_purge_vmap_areas();
            purged = true;
            goto retry;
        }
        if (!(gfp_mask & __GFP_NOWARN))
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
        kmem_cache_free(vmap_area_cachep, va);
        return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
    }

    va->va_start = addr;
    va->va_end = addr + size;
    va->vm = nullptr;
    va->flags = va_flags;
    INIT_LIST_HEAD(&va->list);
    spin_lock(&vmap_area_lock);
    link_va(va, &vmap_area_list);
    spin_unlock(&vmap_area_lock);

    BUG_ON(!IS_ALIGNED(va->va_start, align));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;
}

void free_vmap_area(struct vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    unlink_va(va);
    spin_unlock(&vmap_area_lock);

    spin_lock(&free_vmap_area_lock);
    merge_or_add_vmap_area(va, &free_vmap_area_list);
    spin_unlock(&free_vmap_area_lock);
}

namespace {

struct vmap_area *__find_vmap_area(unsigned long addr)
{
    struct vmap_area *va;
    list_for_each_entry(va, &vmap_area_list, list) {
        if (addr < va->va_start)
            break;
        if (addr < va->va_end)
            return va;
    }
    return nullptr;
}

} // namespace

struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr);
    spin_unlock(&vmap_area_lock);
    return va;
}

struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr);
    if (va)
        unlink_va(va);
    spin_unlock(&vmap_area_lock);
    return va;
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    struct list_head local;
    INIT_LIST_HEAD(&local);
    spin_lock(&purge_vmap_area_lock);
    list_splice_init(&purge_vmap_area_list, &local);
    spin_unlock(&purge_vmap_area_lock);

    if (list_empty(&local))
        return false;

    start = min(start, list_first_entry(&local, struct vmap_area, list)->va_start);
    end = max(end, list_last_entry(&local, struct vmap_area, list)->va_end);
    flush_tlb_kernel_range(start, end);

    int purged = 0;
    struct vmap_area *va, *n_va;
    spin_lock(&free_vmap_area_lock);
    list_for_each_entry_safe(va, n_va, &local, list) {
        unsigned long nr = va_size(va) >> 12;
        list_del_init(&va->list);
        if (!merge_or_add_vmap_area(va, &free_vmap_area_list))
            continue;
        atomic_long_sub(nr, &vmap_lazy_nr);
        purged++;
    }
    spin_unlock(&free_vmap_area_lock);
    return purged > 0;
}

void drain_vmap_area_work(void)
{
    do {
        spin_lock(&vmap_purge_lock);
        __purge_vmap_area_lazy(0xffffffffUL, 0);
        spin_unlock(&vmap_purge_lock);
    } while ((unsigned long)atomic_long_read(&vmap_lazy_nr) > lazy_max_pages());
}

void reclaim_and_purge_vmap_areas(void)
{
    spin_lock(&vmap_purge_lock);
    __purge_vmap_area_lazy(0xffffffffUL, 0);
    spin_unlock(&vmap_purge_lock);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
    if (WARN_ON_ONCE(!list_empty(&va->list)))
        return;
    unsigned long nr_lazy = atomic_long_add_return(va_size(va) >> 12, &vmap_lazy_nr);
    spin_lock(&purge_vmap_area_lock);
    merge_or_add_vmap_area(va, &purge_vmap_area_list);
    spin_unlock(&purge_vmap_area_lock);
    // No work queue yet: the caller, which may sleep, drains at once.
    if (unlikely(nr_lazy > lazy_max_pages()))
        drain_vmap_area_work();
}

void vmap_init_free_space(void)
{
    unsigned long vmap_start = 1;
    const unsigned long vmap_end = 0xffffffffUL;
    struct vmap_area *busy, *free;
    list_for_each_entry(busy, &vmap_area_list, list) {
        if (busy->va_start - vmap_start > 0) {
            free = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
            if (!WARN_ON_ONCE(!free)) {
                free->va_start = vmap_start;
                free->va_end = busy->va_start;
                INIT_LIST_HEAD(&free->list);
                link_va(free, &free_vmap_area_list);
            }
        }
        vmap_start = busy->va_end;
    }
    if (vmap_end - vmap_start > 0) {
        free = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (!WARN_ON_ONCE(!free)) {
            free->va_start = vmap_start;
            free->va_end = vmap_end;
            INIT_LIST_HEAD(&free->list);
            link_va(free, &free_vmap_area_list);
        }
    }
}

bool link_busy_vmap_area(struct vmap_area *va)
{
    INIT_LIST_HEAD(&va->list);
    return link_va(va, &vmap_area_list);
}

namespace {

// The free range with the highest start at or below addr, preferring one
// that reaches addr.
struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr)
{
    struct vmap_area *va, *found = nullptr;
    list_for_each_entry(va, &free_vmap_area_list, list) {
        if (va->va_start > addr)
            break;
        found = va;
        if (va->va_end >= addr)
            break;
    }
    return found;
}

// Walking down from *va, the highest aligned end a range can have inside a
// free range; *va becomes that free range (NULL when there is none).
unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align)
{
    unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    if (likely(*va)) {
        for (struct list_head *pos = &(*va)->list; pos != &free_vmap_area_list; pos = pos->prev) {
            struct vmap_area *cur = list_entry(pos, struct vmap_area, list);
            unsigned long addr = min(cur->va_end & ~(align - 1), vmalloc_end);
            if (cur->va_start < addr) {
                *va = cur;
                return addr;
            }
        }
    }
    *va = nullptr;
    return 0;
}

struct vmap_area *prev_free_va(struct vmap_area *va)
{
    if (va->list.prev == &free_vmap_area_list)
        return nullptr;
    return list_entry(va->list.prev, struct vmap_area, list);
}

} // namespace

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    struct vmap_area **vas, *va;
    struct vm_struct **vms;
    int area, area2, last_area, term_area;
    unsigned long base, start, size, end, last_end;
    bool purged = false;

    BUG_ON((align & 4095) || !align || (align & (align - 1)));
    for (last_area = 0, area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(!IS_ALIGNED(offsets[area], align));
        BUG_ON(!IS_ALIGNED(sizes[area], align));
        if (start > offsets[last_area])
            last_area = area;
        for (area2 = area + 1; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            BUG_ON(start2 < end && start < end2);
        }
    }
    last_end = offsets[last_area] + sizes[last_area];
    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    vms = static_cast<struct vm_struct **>(kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL));
    vas = static_cast<struct vmap_area **>(kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL));
    if (!vas || !vms)
        goto err_free2;
    for (area = 0; area < nr_vms; area++) {
        vas[area] = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
        vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
        if (!vas[area] || !vms[area])
            goto err_free;
    }

retry:
    spin_lock(&free_vmap_area_lock);
    // Search downward from the top of the window for one base at which
    // every area fits in a free range.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];
    va = pvm_find_va_enclose_addr(vmalloc_end);
    base = pvm_determine_end_from_reverse(&va, align) - end;

    for (;;) {
        // base may have wrapped below zero: compare with last_end added.
        if (base + last_end < vmalloc_start + last_end)
            goto overflow;
        if (!va)
            goto overflow;
        if (base + end > va->va_end) {
            base = pvm_determine_end_from_reverse(&va, align) - end;
            term_area = area;
            continue;
        }
        if (base + start < va->va_start) {
            va = prev_free_va(va);
            base = pvm_determine_end_from_reverse(&va, align) - end;
            term_area = area;
            continue;
        }
        area = (area + nr_vms - 1) % nr_vms;
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        va = pvm_find_va_enclose_addr(base + end);
    }

    for (area = 0; area < nr_vms; area++) {
        start = base + offsets[area];
        size = sizes[area];
        va = pvm_find_va_enclose_addr(start);
        if (WARN_ON_ONCE(va == nullptr))
            goto recovery;
        if (WARN_ON_ONCE(va_clip(va, start, size)))
            goto recovery;
        va = vas[area];
        va->va_start = start;
        va->va_end = start + size;
    }
    spin_unlock(&free_vmap_area_lock);

    spin_lock(&vmap_area_lock);
    for (area = 0; area < nr_vms; area++) {
        INIT_LIST_HEAD(&vas[area]->list);
        link_va(vas[area], &vmap_area_list);
        vms[area]->flags = VM_ALLOC;
        vms[area]->addr = (void *)vas[area]->va_start;
        vms[area]->size = vas[area]->va_end - vas[area]->va_start;
        vms[area]->caller = (const void *)pcpu_get_vm_areas;
        vas[area]->vm = vms[area];
    }
    spin_unlock(&vmap_area_lock);
    kfree(vas);
    return vms;

recovery:
    // Give the areas clipped so far back, last first.
    while (area--) {
        INIT_LIST_HEAD(&vas[area]->list);
        merge_or_add_vmap_area(vas[area], &free_vmap_area_list);
        vas[area] = nullptr;
    }

overflow:
    spin_unlock(&free_vmap_area_lock);
    if (!purged) {
        reclaim_and_purge_vmap_areas();
        purged = true;
        for (area = 0; area < nr_vms; area++) {
            if (vas[area])
                continue;
            vas[area] = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
            if (!vas[area])
                goto err_free;
        }
        goto retry;
    }

err_free:
    for (area = 0; area < nr_vms; area++) {
        if (vas[area])
            kmem_cache_free(vmap_area_cachep, vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}
