// The kernel virtual area allocator: busy, free and lazily freed ranges of
// the address space, the lowest-fit search and the batched lazy purge.
//
// Each set is a red-black tree by address with a list in the same order.
// Nodes of the free tree also carry the largest free size below them, so
// that the lowest fitting address is found without visiting every range.
#include "vmalloc_internal.h"
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/atomic.h>
#include <norix/cpumask.h>
#include <norix/bitops.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/kernel.h>
#include <norix/rbtree_augmented.h>
#include <norix/workqueue.h>
#include <asm/tlbflush.h>

bool vmap_initialized;

DEFINE_SPINLOCK(vmap_area_lock);
struct rb_root vmap_area_root = RB_ROOT;
LIST_HEAD(vmap_area_list);

DEFINE_SPINLOCK(free_vmap_area_lock);
struct rb_root free_vmap_area_root = RB_ROOT;
LIST_HEAD(free_vmap_area_list);

struct rb_root purge_vmap_area_root = RB_ROOT;
LIST_HEAD(purge_vmap_area_list);
atomic_long_t vmap_lazy_nr;

DEFINE_MUTEX(vmap_purge_lock);

struct kmem_cache *vmap_area_cachep;

namespace {

DEFINE_SPINLOCK(purge_vmap_area_lock);
DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);
DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

enum fit_type { NOTHING_FIT = 0, FL_FIT_TYPE = 1, LE_FIT_TYPE = 2, RE_FIT_TYPE = 3, NE_FIT_TYPE = 4 };

inline unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

inline struct vmap_area *node_to_va(struct rb_node *node)
{
    return rb_entry_safe(node, struct vmap_area, rb_node);
}

inline unsigned long get_subtree_max_size(struct rb_node *node)
{
    return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

RB_DECLARE_CALLBACKS_MAX(static, free_vmap_area_rb_augment_cb, struct vmap_area, rb_node, unsigned long,
                         subtree_max_size, va_size)

inline void augment_tree_propagate_from(struct vmap_area *va)
{
    free_vmap_area_rb_augment_cb_propagate(&va->rb_node, nullptr);
}

// A new record is in no set until it is linked: an insertion abandoned on
// an overlap must leave it recognisably unlinked.
inline struct vmap_area *init_va_links(struct vmap_area *va)
{
    if (va) {
        RB_CLEAR_NODE(&va->rb_node);
        INIT_LIST_HEAD(&va->list);
    }
    return va;
}

inline struct vmap_area *alloc_va(gfp_t gfp, int node = -1)
{
    return init_va_links(static_cast<struct vmap_area *>(kmem_cache_alloc_node(vmap_area_cachep, gfp, node)));
}

inline struct vmap_area *zalloc_va(gfp_t gfp)
{
    return init_va_links(static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, gfp)));
}

inline void free_va(struct vmap_area *va) { kmem_cache_free(vmap_area_cachep, va); }

struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
    struct rb_node *n = root->rb_node;
    while (n) {
        struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

// Where va goes in a tree: the link to fill and its parent, searching from
// the root or, when root is NULL, from the node `from`. NULL on an overlap,
// which means a double release or corrupt sets; the caller then leaves va
// linked nowhere.
struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root, struct rb_node *from,
                               struct rb_node **parent)
{
    struct rb_node **link;
    if (root) {
        link = &root->rb_node;
        if (unlikely(!*link)) {
            *parent = nullptr;
            return link;
        }
    } else {
        link = &from;
    }

    struct vmap_area *tmp_va;
    do {
        tmp_va = rb_entry(*link, struct vmap_area, rb_node);
        if (va->va_end <= tmp_va->va_start) {
            link = &(*link)->rb_left;
        } else if (va->va_start >= tmp_va->va_end) {
            link = &(*link)->rb_right;
        } else {
            pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
                    tmp_va->va_start, tmp_va->va_end);
            return nullptr;
        }
    } while (*link);

    *parent = &tmp_va->rb_node;
    return link;
}

// The list entry that follows a range linked at (parent, link); NULL when
// the tree is empty.
struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link)
{
    if (unlikely(!parent))
        return nullptr;
    struct list_head *list = &rb_entry(parent, struct vmap_area, rb_node)->list;
    return &parent->rb_right == link ? list->next : list;
}

void __link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent, struct rb_node **link,
               struct list_head *head, bool augment)
{
    // The list follows the tree: after the parent when va is its right
    // child, before it when the left one.
    if (likely(parent)) {
        head = &rb_entry(parent, struct vmap_area, rb_node)->list;
        if (&parent->rb_right != link)
            head = head->prev;
    }
    rb_link_node(&va->rb_node, parent, link);
    if (augment) {
        // The new leaf contributes nothing while the tree rebalances; the
        // caller propagates its size upwards once it is in place.
        va->subtree_max_size = 0;
        rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
        va->subtree_max_size = 0;
    } else {
        rb_insert_color(&va->rb_node, root);
    }
    list_add(&va->list, head);
}

void __unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
    if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
        return;
    if (augment)
        rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
    else
        rb_erase(&va->rb_node, root);
    list_del_init(&va->list);
    RB_CLEAR_NODE(&va->rb_node);
}

inline void unlink_va_augment(struct vmap_area *va, struct rb_root *root) { __unlink_va(va, root, true); }

// Links va into the free tree, searching from `from` when given (a node
// known to be next to va's place).
void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
                              struct list_head *head)
{
    struct rb_node *parent;
    struct rb_node **link = from ? find_va_links(va, nullptr, from, &parent) : find_va_links(va, root, nullptr, &parent);
    if (link) {
        __link_va(va, root, parent, link, head, true);
        augment_tree_propagate_from(va);
    }
}

// Places a released range, merging it with the neighbours it touches.
// Returns the record that now holds the range, or NULL when the range
// overlapped one already there (nothing changed, va is linked nowhere).
struct vmap_area *__merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head,
                                           bool augment)
{
    struct rb_node *parent;
    struct rb_node **link = find_va_links(va, root, nullptr, &parent);
    if (!link)
        return nullptr;

    bool merged = false;
    struct list_head *next = get_va_next_sibling(parent, link);
    if (likely(next)) {
        if (next != head) {
            struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
            if (sibling->va_start == va->va_end) {
                sibling->va_start = va->va_start;
                free_va(va);
                va = sibling;
                merged = true;
            }
        }
        if (next->prev != head) {
            struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
            if (sibling->va_end == va->va_start) {
                // va is the following range grown downwards: it goes, and
                // the preceding one covers both.
                if (merged)
                    __unlink_va(va, root, augment);
                sibling->va_end = va->va_end;
                free_va(va);
                va = sibling;
                merged = true;
            }
        }
    }
    if (!merged)
        __link_va(va, root, parent, link, head, augment);
    return va;
}

inline struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
                                                struct list_head *head)
{
    return __merge_or_add_vmap_area(va, root, head, false);
}

struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct rb_root *root,
                                                 struct list_head *head)
{
    va = __merge_or_add_vmap_area(va, root, head, true);
    if (va)
        augment_tree_propagate_from(va);
    return va;
}

bool is_within_this_va(struct vmap_area *va, unsigned long size, unsigned long align, unsigned long vstart)
{
    unsigned long nva_start_addr = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    // The alignment or the size may carry the address past the top.
    if (nva_start_addr + size < nva_start_addr || nva_start_addr < vstart)
        return false;
    return nva_start_addr + size <= va->va_end;
}

// The free range holding the lowest address at or above vstart where
// [addr, addr + size) fits aligned. Subtrees whose largest range is below
// the search length are never entered; with a large alignment the length
// also covers the worst-case alignment loss.
struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size, unsigned long align,
                                         unsigned long vstart, bool adjust_search_size)
{
    unsigned long length = adjust_search_size ? size + align - 1 : size;
    struct rb_node *node = root->rb_node;

    while (node) {
        struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);
        if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
            node = node->rb_left;
            continue;
        }
        if (is_within_this_va(va, size, align, vstart))
            return va;
        if (get_subtree_max_size(node->rb_right) >= length) {
            node = node->rb_right;
            continue;
        }
        // Nothing below fits: climb, trying each ancestor and its right
        // subtree. Raising vstart past the ancestor keeps a subtree that
        // was already searched from being entered again.
        while ((node = rb_parent(node))) {
            va = rb_entry(node, struct vmap_area, rb_node);
            if (is_within_this_va(va, size, align, vstart))
                return va;
            if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
                vstart = va->va_start + 1;
                node = node->rb_right;
                break;
            }
        }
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
int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va, unsigned long nva_start_addr,
            unsigned long size)
{
    struct vmap_area *lva = nullptr;
    enum fit_type type = classify_va_fit_type(va, nva_start_addr, size);

    switch (type) {
    case NOTHING_FIT:
        return -1;
    case FL_FIT_TYPE:
        unlink_va_augment(va, root);
        free_va(va);
        return 0;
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
            lva = alloc_va(GFP_NOWAIT);
            if (!lva)
                return -1;
        }
        lva->va_start = va->va_start;
        lva->va_end = nva_start_addr;
        lva->flags = 0;
        va->va_start = nva_start_addr + size;
        break;
    }
    augment_tree_propagate_from(va);
    if (lva)
        insert_vmap_area_augment(lva, &va->rb_node, root, head);
    return 0;
}

// The start of a fitting range cut out of the free set, or vend for none.
unsigned long va_alloc(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
    // A window exactly the size of the request is searched with the plain
    // size: the widened length could never fit it.
    bool adjust_search_size = align > 4096 && vend - vstart != size;
    struct vmap_area *va =
        find_vmap_lowest_match(&free_vmap_area_root, size, align, vstart, adjust_search_size);
    if (unlikely(!va))
        return vend;
    unsigned long nva_start_addr = va->va_start > vstart ? ALIGN(va->va_start, align) : ALIGN(vstart, align);
    if (nva_start_addr + size > vend)
        return vend;
    if (WARN_ON_ONCE(va_clip(&free_vmap_area_root, &free_vmap_area_list, va, nva_start_addr, size)))
        return vend;
    return nva_start_addr;
}

void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node)
{
    struct vmap_area *va = nullptr;
    if (!this_cpu_read(ne_fit_preload_node))
        va = alloc_va(gfp_mask, node);
    spin_lock(lock);
    if (va) {
        if (__this_cpu_read(ne_fit_preload_node))
            free_va(va);
        else
            __this_cpu_write(ne_fit_preload_node, va);
    }
}

} // namespace

unsigned long lazy_max_pages(void)
{
    // 32 MiB of pages per step of fls(online CPUs).
    return (unsigned long)fls(num_online_cpus()) * ((32ul << 20) / 4096);
}

void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
    struct rb_node *parent;
    struct rb_node **link = find_va_links(va, root, nullptr, &parent);
    if (link)
        __link_va(va, root, parent, link, head, false);
}

void unlink_va(struct vmap_area *va, struct rb_root *root) { __unlink_va(va, root, false); }

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
                                  int node, gfp_t gfp_mask, unsigned long va_flags)
{
    bool purged = false;
    if (unlikely(!size || (size & 4095) || !align || (align & (align - 1))))
        return static_cast<struct vmap_area *>(ERR_PTR(-EINVAL));
    if (unlikely(!vmap_initialized))
        return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));

    gfp_mask &= 0xbece0u;
    struct vmap_area *va = alloc_va(gfp_mask, node);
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
        if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit())
            pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
        free_va(va);
        return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
    }

    va->va_start = addr;
    va->va_end = addr + size;
    va->vm = nullptr;
    va->flags = va_flags;
    spin_lock(&vmap_area_lock);
    insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
    spin_unlock(&vmap_area_lock);

    BUG_ON(!IS_ALIGNED(va->va_start, align));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;
}

void free_vmap_area(struct vmap_area *va)
{
    spin_lock(&vmap_area_lock);
    unlink_va(va, &vmap_area_root);
    spin_unlock(&vmap_area_lock);

    spin_lock(&free_vmap_area_lock);
    merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
    spin_unlock(&free_vmap_area_lock);
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr, &vmap_area_root);
    spin_unlock(&vmap_area_lock);
    return va;
}

struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr, &vmap_area_root);
    if (va)
        unlink_va(va, &vmap_area_root);
    spin_unlock(&vmap_area_lock);
    return va;
}

bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    LIST_HEAD(local);
    spin_lock(&purge_vmap_area_lock);
    purge_vmap_area_root = RB_ROOT;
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
        // The lazy tree was dropped as a whole: the record is in no set.
        list_del_init(&va->list);
        RB_CLEAR_NODE(&va->rb_node);
        if (!merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list))
            continue;
        atomic_long_sub(nr, &vmap_lazy_nr);
        purged++;
        // No scheduler to yield to yet: the walk holds the lock throughout.
    }
    spin_unlock(&free_vmap_area_lock);
    return purged > 0;
}

void drain_vmap_area_work(struct work_struct *)
{
    bool progress;
    // Pages counted but never queued (a release that overlapped) would
    // otherwise keep the count above the limit and this loop spinning.
    do {
        mutex_lock(&vmap_purge_lock);
        progress = __purge_vmap_area_lazy(0xffffffffUL, 0);
        mutex_unlock(&vmap_purge_lock);
    } while (progress && (unsigned long)atomic_long_read(&vmap_lazy_nr) > lazy_max_pages());
}

void reclaim_and_purge_vmap_areas(void)
{
    mutex_lock(&vmap_purge_lock);
    purge_fragmented_blocks_allcpus();
    __purge_vmap_area_lazy(0xffffffffUL, 0);
    mutex_unlock(&vmap_purge_lock);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
    if (WARN_ON_ONCE(!list_empty(&va->list)))
        return;
    unsigned long nr = va_size(va) >> 12;
    unsigned long nr_lazy = atomic_long_add_return(nr, &vmap_lazy_nr);
    spin_lock(&purge_vmap_area_lock);
    struct vmap_area *merged = merge_or_add_vmap_area(va, &purge_vmap_area_root, &purge_vmap_area_list);
    spin_unlock(&purge_vmap_area_lock);
    // An overlapping release was refused: no purge will ever take these
    // pages off the count.
    if (unlikely(!merged)) {
        atomic_long_sub(nr, &vmap_lazy_nr);
        return;
    }
    if (unlikely(nr_lazy > lazy_max_pages()))
        schedule_work(&drain_vmap_work);
}

void vmap_init_free_space(void)
{
    unsigned long vmap_start = 1;
    const unsigned long vmap_end = 0xffffffffUL;
    struct vmap_area *busy;

    auto add_free = [](unsigned long start, unsigned long end) {
        struct vmap_area *free = zalloc_va(GFP_NOWAIT);
        if (WARN_ON_ONCE(!free))
            return;
        free->va_start = start;
        free->va_end = end;
        insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
    };
    list_for_each_entry(busy, &vmap_area_list, list) {
        if (busy->va_start > vmap_start)
            add_free(vmap_start, busy->va_start);
        vmap_start = busy->va_end;
    }
    if (vmap_end > vmap_start)
        add_free(vmap_start, vmap_end);
}

namespace {

// The free range with the highest start at or below addr, preferring one
// that reaches addr.
struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr)
{
    struct vmap_area *va = nullptr;
    struct rb_node *n = free_vmap_area_root.rb_node;
    while (n) {
        struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
        if (tmp->va_start <= addr) {
            va = tmp;
            if (tmp->va_end >= addr)
                break;
            n = n->rb_right;
        } else {
            n = n->rb_left;
        }
    }
    return va;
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

struct vmap_area *prev_free_va(struct vmap_area *va) { return node_to_va(rb_prev(&va->rb_node)); }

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
        vas[area] = zalloc_va(GFP_KERNEL);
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
        if (WARN_ON_ONCE(va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start, size)))
            goto recovery;
        va = vas[area];
        va->va_start = start;
        va->va_end = start + size;
    }
    spin_unlock(&free_vmap_area_lock);

    spin_lock(&vmap_area_lock);
    for (area = 0; area < nr_vms; area++) {
        insert_vmap_area(vas[area], &vmap_area_root, &vmap_area_list);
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
        merge_or_add_vmap_area_augment(vas[area], &free_vmap_area_root, &free_vmap_area_list);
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
            vas[area] = zalloc_va(GFP_KERNEL);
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
