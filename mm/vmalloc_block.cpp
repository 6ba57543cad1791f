// Small temporary mappings. Requests of up to 32 pages are carved out of
// per-CPU blocks of 1024 pages by bumping a pointer, so that mapping and
// unmapping cost no tree search and no TLB flush. Released pages of a block
// are not handed out again: their intervals are gathered and flushed in
// bulk, and the block's range goes back through the lazy purge once all of
// it has been released or the block is found fragmented.
#include "vmalloc_internal.h"
#include <norix/bitmap.h>
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/err.h>
#include <norix/kernel.h>
#include <norix/mmzone.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/xarray.h>
#include <asm/tlbflush.h>

#include "vmalloc_block.h"

DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

namespace {

inline unsigned long vb_block_base(void) { return VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1); }

// Smallest order whose page count covers size (a nonzero page multiple).
inline unsigned int vb_order(unsigned long size) { return (unsigned int)fls((unsigned int)(size >> 12) - 1); }

} // namespace

unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - vb_block_base()) / VMAP_BLOCK_SIZE; }

// The index holding a block is chosen by address, independently of the CPU
// whose free list holds it, so that a release from any CPU finds it.
struct xarray *addr_to_vb_xa(unsigned long addr)
{
    unsigned int index = (addr / VMAP_BLOCK_SIZE) % nr_cpu_ids;
    // nr_cpu_ids is one past the highest possible CPU: the next one exists.
    if (!cpu_possible(index))
        index = cpumask_next(index, cpu_possible_mask);
    return &per_cpu(vmap_block_queue, index).vmap_blocks;
}

namespace {

void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    unsigned long addr = va_start + (pages_off << 12);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return (void *)addr;
}

void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
    int node = numa_node_id();
    struct vmap_block *vb =
        static_cast<struct vmap_block *>(kmalloc_node(sizeof(*vb), gfp_mask & 0xbece0u, node));
    if (unlikely(!vb))
        return ERR_PTR(-ENOMEM);

    struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, node,
                                           gfp_mask, VMAP_RAM | VMAP_BLOCK);
    if (IS_ERR(va)) {
        kfree(vb);
        return ERR_CAST(va);
    }

    void *vaddr = vmap_block_vaddr(va->va_start, 0);
    spin_lock_init(&vb->lock);
    vb->va = va;
    BUG_ON(VMAP_BBMAP_BITS <= (1UL << order));
    vb->free = VMAP_BBMAP_BITS - (1UL << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
    bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
    bitmap_set(vb->used_map, 0, 1U << order);
    INIT_LIST_HEAD(&vb->free_list);
    INIT_LIST_HEAD(&vb->purge);

    int err = xa_insert(addr_to_vb_xa(va->va_start), addr_to_vb_idx(va->va_start), vb, gfp_mask);
    if (err) {
        kfree(vb);
        free_vmap_area(va);
        return ERR_PTR(err);
    }

    vb->cpu = raw_smp_processor_id();
    struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);
    spin_lock(&vbq->lock);
    list_add_tail_rcu(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);
    return vaddr;
}

void free_vmap_block(struct vmap_block *vb)
{
    unsigned long va_start = vb->va->va_start;
    struct vmap_block *tmp = static_cast<struct vmap_block *>(xa_erase(addr_to_vb_xa(va_start), addr_to_vb_idx(va_start)));
    BUG_ON(tmp != vb);

    spin_lock(&vmap_area_lock);
    unlink_va(vb->va, &vmap_area_root);
    spin_unlock(&vmap_area_lock);

    free_vmap_area_noflush(vb->va);
    // Readers of the free lists and the index may still stand on it.
    kfree_rcu(vb, callback_head);
}

// Takes vb (locked by the caller) off its queue onto purge_list when every
// page is either unused at the end or released, but not all were released
// (those blocks free themselves). Unless forced, only nearly used-up blocks
// qualify.
bool purge_fragmented_block(struct vmap_block *vb, struct list_head *purge_list, bool force_purge)
{
    if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
        return false;
    if (!force_purge && vb->free >= VMAP_PURGE_THRESHOLD)
        return false;

    WRITE_ONCE(vb->free, 0UL);
    WRITE_ONCE(vb->dirty, (unsigned long)VMAP_BBMAP_BITS);
    vb->dirty_min = 0;
    vb->dirty_max = VMAP_BBMAP_BITS;

    struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);
    spin_lock(&vbq->lock);
    list_del_rcu(&vb->free_list);
    spin_unlock(&vbq->lock);
    list_add_tail(&vb->purge, purge_list);
    return true;
}

void free_purged_blocks(struct list_head *purge_list)
{
    struct vmap_block *vb, *n_vb;
    list_for_each_entry_safe(vb, n_vb, purge_list, purge) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

void purge_fragmented_blocks(unsigned int cpu)
{
    LIST_HEAD(purge);
    struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
    struct vmap_block *vb;

    rcu_read_lock();
    list_for_each_entry_rcu(vb, &vbq->free, free_list) {
        unsigned long free = READ_ONCE(vb->free);
        unsigned long dirty = READ_ONCE(vb->dirty);
        if (free + dirty != VMAP_BBMAP_BITS || dirty == VMAP_BBMAP_BITS)
            continue;
        spin_lock(&vb->lock);
        purge_fragmented_block(vb, &purge, true);
        spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
    free_purged_blocks(&purge);
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    BUG_ON(size & 4095);
    BUG_ON(size > 4096UL * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned int order = vb_order(size);
    void *vaddr = nullptr;

    rcu_read_lock();
    struct vmap_block_queue *vbq = raw_cpu_ptr(&vmap_block_queue);
    struct vmap_block *vb;
    list_for_each_entry_rcu(vb, &vbq->free, free_list) {
        if (READ_ONCE(vb->free) < (1UL << order))
            continue;
        spin_lock(&vb->lock);
        if (vb->free < (1UL << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
        vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
        WRITE_ONCE(vb->free, vb->free - (1UL << order));
        bitmap_set(vb->used_map, (unsigned int)pages_off, 1U << order);
        if (vb->free == 0) {
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();

    if (!vaddr)
        vaddr = new_vmap_block(order, gfp_mask);
    return vaddr;
}

void vb_free(unsigned long addr, unsigned long size)
{
    BUG_ON(size & 4095);
    BUG_ON(size > 4096UL * VMAP_MAX_ALLOC);
    // No order covers zero pages: releasing "nothing" must not clear and
    // dirty a run of the block.
    if (WARN_ON(size == 0))
        return;
    flush_cache_vunmap(addr, addr + size);

    unsigned int order = vb_order(size);
    unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> 12;
    struct vmap_block *vb = static_cast<struct vmap_block *>(xa_load(addr_to_vb_xa(addr), addr_to_vb_idx(addr)));
    // A release in no block would corrupt whatever the index gives next.
    BUG_ON(!vb);

    spin_lock(&vb->lock);
    bitmap_clear(vb->used_map, (unsigned int)offset, 1U << order);
    spin_unlock(&vb->lock);

    vunmap_range_noflush(addr, addr + size);

    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
    WRITE_ONCE(vb->dirty, vb->dirty + (1UL << order));
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

} // namespace

void vmap_block_queues_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);
        xa_init(&vbq->vmap_blocks);
    }
}

void purge_fragmented_blocks_allcpus(void)
{
    unsigned int cpu;
    // The queues are set up with the allocator.
    if (unlikely(!vmap_initialized))
        return;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks(cpu);
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
    LIST_HEAD(purge_list);
    unsigned int cpu;

    if (unlikely(!vmap_initialized))
        return;

    mutex_lock(&vmap_purge_lock);
    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
        unsigned long idx;
        void *entry;

        // Every block, also the used-up ones that left the free list: their
        // released pages may still be in the TLBs.
        rcu_read_lock();
        xa_for_each(&vbq->vmap_blocks, idx, entry) {
            struct vmap_block *vb = static_cast<struct vmap_block *>(entry);
            spin_lock(&vb->lock);
            if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max &&
                vb->dirty != VMAP_BBMAP_BITS) {
                unsigned long va_start = vb->va->va_start;
                start = min(start, va_start + (vb->dirty_min << 12));
                end = max(end, va_start + (vb->dirty_max << 12));
                // Flushed now: the interval is not flushed twice.
                vb->dirty_min = VMAP_BBMAP_BITS;
                vb->dirty_max = 0;
                flush = 1;
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }
    free_purged_blocks(&purge_list);

    if (!__purge_vmap_area_lazy(start, end) && flush)
        flush_tlb_kernel_range(start, end);
    mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_aliases(void) { _vm_unmap_aliases(ULONG_MAX, 0, 0); }

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << 12;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & 4095);

    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(addr, size);
        return;
    }

    struct vmap_area *va = find_unlink_vmap_area(addr);
    if (WARN_ON_ONCE(!va))
        return;
    flush_cache_vunmap(va->va_start, va->va_end);
    vunmap_range_noflush(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
    unsigned long size = (unsigned long)count << 12;
    unsigned long addr;
    void *mem;

    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR_OR_NULL(mem))
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        struct vmap_area *va =
            alloc_vmap_area(size, 4096, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL, VMAP_RAM);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
        mem = (void *)addr;
    }

    if (vmap_pages_range(addr, addr + size, vmalloc_prot(), pages, 12) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}
