// The area tree of an address space: lookups, the two-phase update that
// keeps the reverse-map interval trees in step with area bounds, merging,
// splitting, growing and shrinking areas in place, and linking new ones.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include "vma_internal.h"

const struct vm_operations_struct vma_dummy_vm_ops = {};

// ---------------------------------------------------------------------------
// Lookups.

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    unsigned long index = addr;
    return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, ULONG_MAX);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    if (end <= start)
        return nullptr;
    unsigned long index = start;
    return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, end - 1);
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
    VMA_ITERATOR(vmi, mm, addr);
    struct vm_area_struct *vma = vma_iter_load(&vmi);
    *pprev = vma_prev(&vmi);
    if (!vma)
        vma = vma_next(&vmi);
    return vma;
}

// ---------------------------------------------------------------------------
// Iterator stores.

void vma_iter_config(struct vma_iterator *vmi, unsigned long index, unsigned long last)
{
    // A positioned cursor may only be re-aimed inside the range it rests on.
    BUG_ON(mas_is_active(&vmi->mas) && (vmi->mas.index > index || vmi->mas.last < index));
    __mas_set_range(&vmi->mas, index, last - 1);
}

int vma_iter_prealloc(struct vma_iterator *vmi, struct vm_area_struct *vma)
{
    return mas_preallocate(&vmi->mas, vma, GFP_KERNEL);
}

void vma_iter_free(struct vma_iterator *vmi) { mas_destroy(&vmi->mas); }

void vma_iter_store(struct vma_iterator *vmi, struct vm_area_struct *vma)
{
    if (mas_is_active(&vmi->mas) && (vmi->mas.index > vma->vm_start || vmi->mas.last < vma->vm_start))
        vma_iter_reset(vmi);
    __mas_set_range(&vmi->mas, vma->vm_start, vma->vm_end - 1);
    mas_store_prealloc(&vmi->mas, vma);
}

int vma_iter_store_gfp(struct vma_iterator *vmi, struct vm_area_struct *vma, gfp_t gfp)
{
    __mas_set_range(&vmi->mas, vma->vm_start, vma->vm_end - 1);
    int err = mas_store_gfp(&vmi->mas, vma, gfp);
    return err ? -ENOMEM : 0;
}

int vma_iter_clear_gfp(struct vma_iterator *vmi, unsigned long start, unsigned long end, gfp_t gfp)
{
    __mas_set_range(&vmi->mas, start, end - 1);
    int err = mas_store_gfp(&vmi->mas, nullptr, gfp);
    return err ? -ENOMEM : 0;
}

// ---------------------------------------------------------------------------
// The file side: i_mmap links.

static void __vma_link_file(struct vm_area_struct *vma, struct address_space *mapping)
{
    if (vma->vm_flags & VM_SHARED)
        mapping_allow_writable(mapping);
    flush_dcache_mmap_lock(mapping);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
    flush_dcache_mmap_unlock(mapping);
}

static void __remove_shared_vm_struct(struct vm_area_struct *vma, struct address_space *mapping)
{
    if (vma->vm_flags & VM_SHARED)
        mapping_unmap_writable(mapping);
    flush_dcache_mmap_lock(mapping);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
    flush_dcache_mmap_unlock(mapping);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    if (!file)
        return;
    struct address_space *mapping = file->f_mapping;
    i_mmap_lock_write(mapping);
    __remove_shared_vm_struct(vma, mapping);
    i_mmap_unlock_write(mapping);
}

static void vma_link_file(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    if (!file)
        return;
    struct address_space *mapping = file->f_mapping;
    i_mmap_lock_write(mapping);
    __vma_link_file(vma, mapping);
    i_mmap_unlock_write(mapping);
}

int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
    VMA_ITERATOR(vmi, mm, 0);
    vma_iter_config(&vmi, vma->vm_start, vma->vm_end);
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    vma_iter_store(&vmi, vma);
    vma_link_file(vma);
    mm->map_count++;
    return 0;
}

// ---------------------------------------------------------------------------
// The two-phase update.

struct vma_prepare {
    struct vm_area_struct *vma;
    struct vm_area_struct *adj_next;
    struct file *file;
    struct address_space *mapping;
    struct anon_vma *anon_vma;
    struct vm_area_struct *insert;
    struct vm_area_struct *remove;
    struct vm_area_struct *remove2;
};

static void init_vma_prep(struct vma_prepare *vp, struct vm_area_struct *vma)
{
    *vp = {};
    vp->vma = vma;
    vp->anon_vma = vma->anon_vma;
    vp->file = vma->vm_file;
    if (vp->file)
        vp->mapping = vma->vm_file->f_mapping;
}

static void init_multi_vma_prep(struct vma_prepare *vp, struct vm_area_struct *vma, struct vm_area_struct *next,
                                struct vm_area_struct *remove, struct vm_area_struct *remove2)
{
    init_vma_prep(vp, vma);
    vp->adj_next = next;
    vp->remove = remove;
    vp->remove2 = remove2;
    if (!vp->anon_vma && next)
        vp->anon_vma = next->anon_vma;
}

static void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

static void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

static void vma_prepare(struct vma_prepare *vp)
{
    if (vp->file) {
        i_mmap_lock_write(vp->mapping);
        if (vp->insert && vp->insert->vm_file)
            __vma_link_file(vp->insert, vp->insert->vm_file->f_mapping);
    }
    if (vp->anon_vma) {
        anon_vma_lock_write(vp->anon_vma);
        anon_vma_interval_tree_pre_update_vma(vp->vma);
        if (vp->adj_next)
            anon_vma_interval_tree_pre_update_vma(vp->adj_next);
    }
    if (vp->file) {
        flush_dcache_mmap_lock(vp->mapping);
        vma_interval_tree_remove(vp->vma, &vp->mapping->i_mmap);
        if (vp->adj_next)
            vma_interval_tree_remove(vp->adj_next, &vp->mapping->i_mmap);
    }
}

static void vma_complete(struct vma_prepare *vp, struct vma_iterator *vmi, struct mm_struct *mm)
{
    if (vp->file) {
        if (vp->adj_next)
            vma_interval_tree_insert(vp->adj_next, &vp->mapping->i_mmap);
        vma_interval_tree_insert(vp->vma, &vp->mapping->i_mmap);
        flush_dcache_mmap_unlock(vp->mapping);
    }

    if (vp->remove && vp->file) {
        __remove_shared_vm_struct(vp->remove, vp->mapping);
        if (vp->remove2)
            __remove_shared_vm_struct(vp->remove2, vp->mapping);
    } else if (vp->insert) {
        vma_iter_store(vmi, vp->insert);
        mm->map_count++;
    }

    if (vp->anon_vma) {
        anon_vma_interval_tree_post_update_vma(vp->vma);
        if (vp->adj_next)
            anon_vma_interval_tree_post_update_vma(vp->adj_next);
        anon_vma_unlock_write(vp->anon_vma);
    }

    if (vp->file)
        i_mmap_unlock_write(vp->mapping);

    struct vm_area_struct *removed[2] = {vp->remove, vp->remove2};
    for (struct vm_area_struct *gone : removed) {
        if (!gone)
            continue;
        if (vp->file)
            fput(vp->file);
        if (gone->anon_vma)
            unlink_anon_vmas(gone);
        mm->map_count--;
        if (gone == vp->remove && !vp->remove2)
            WARN_ON_ONCE(vp->vma->vm_end < gone->vm_end);
        vm_area_free(gone);
    }
}

// ---------------------------------------------------------------------------
// Mergeability.

static bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, vm_flags_t vm_flags)
{
    return vma->vm_flags == vm_flags && vma->vm_file == file;
}

static bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
                                  struct vm_area_struct *vma)
{
    // An area that shares its anon_vmas with a fork relative has more than
    // one chain; merging a fresh range into it would make those pages
    // visible to the relative's reverse-map walks under the wrong keys.
    if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
        return true;
    return anon_vma1 == anon_vma2;
}

bool can_vma_merge_before(struct vm_area_struct *vma, vm_flags_t vm_flags, struct anon_vma *anon_vma,
                          struct file *file, pgoff_t vm_pgoff)
{
    if (!is_mergeable_vma(vma, file, vm_flags))
        return false;
    if (vma->vm_ops && vma->vm_ops->close)
        return false;
    if (!is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma))
        return false;
    return vma->vm_pgoff == vm_pgoff;
}

bool can_vma_merge_after(struct vm_area_struct *vma, vm_flags_t vm_flags, struct anon_vma *anon_vma,
                         struct file *file, pgoff_t vm_pgoff)
{
    if (!is_mergeable_vma(vma, file, vm_flags))
        return false;
    if (!is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma))
        return false;
    return vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

// Give dst the anon_vma of src when it has none; on success *dup names dst
// so that a later failure can undo it.
static int dup_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src, struct vm_area_struct **dup)
{
    if (src->anon_vma && !dst->anon_vma) {
        dst->anon_vma = src->anon_vma;
        int ret = anon_vma_clone(dst, src);
        if (ret) {
            dst->anon_vma = nullptr;
            return ret;
        }
        *dup = dst;
    }
    return 0;
}

static void undo_dup_anon_vma(struct vm_area_struct *dup)
{
    if (dup && dup->anon_vma) {
        unlink_anon_vmas(dup);
        dup->anon_vma = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Merge, expand, shrink, split.

struct vm_area_struct *vma_merge(struct vma_iterator *vmi, struct mm_struct *mm, struct vm_area_struct *prev,
                                 unsigned long addr, unsigned long end, vm_flags_t vm_flags,
                                 struct anon_vma *anon_vma, struct file *file, pgoff_t pgoff)
{
    if (vm_flags & VM_SPECIAL)
        return nullptr;

    struct vm_area_struct *curr = find_vma_intersection(mm, prev ? prev->vm_end : 0, end);
    struct vm_area_struct *next = nullptr;
    if (!curr || end == curr->vm_end)
        next = vma_lookup(mm, end);

    pgoff_t pglen = (end - addr) >> PAGE_SHIFT;
    bool merge_prev = false, merge_next = false;
    if (prev && addr == prev->vm_end && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
        merge_prev = true;
        vma_prev(vmi);
    }
    if (next && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen))
        merge_next = true;
    if (!merge_prev && !merge_next)
        return nullptr;

    struct vm_area_struct *res = prev, *vma = prev;
    struct vm_area_struct *adjust = nullptr, *remove = nullptr, *remove2 = nullptr, *anon_dup = nullptr;
    unsigned long vma_start = addr, vma_end = end;
    pgoff_t vma_pgoff = 0;
    long adj_start = 0;
    int err = 0;

    if (prev) {
        vma_start = prev->vm_start;
        vma_pgoff = prev->vm_pgoff;
    }

    if (merge_prev && merge_next && is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
        // prev absorbs the range and next (and curr, which the range replaces).
        remove = next;
        vma_end = next->vm_end;
        err = dup_anon_vma(prev, next, &anon_dup);
        if (curr) {
            remove = curr;
            remove2 = next;
            if (!next->anon_vma)
                err = dup_anon_vma(prev, curr, &anon_dup);
        }
    } else if (merge_prev) {
        // prev grows to end.
        if (curr) {
            if (end == curr->vm_end) {
                if (curr->vm_ops && curr->vm_ops->close)
                    err = -EINVAL;
                remove = curr;
            } else {
                adjust = curr;
                adj_start = (long)(end - curr->vm_start);
            }
            if (!err)
                err = dup_anon_vma(prev, curr, &anon_dup);
        }
    } else {
        // Only next merges.
        res = next;
        if (prev && addr < prev->vm_end) {
            // The range is prev's tail: next's start moves down to addr.
            vma_end = addr;
            adjust = next;
            adj_start = -(long)(prev->vm_end - addr);
            err = dup_anon_vma(next, prev, &anon_dup);
        } else {
            vma = next;
            vma_start = addr;
            vma_end = next->vm_end;
            vma_pgoff = next->vm_pgoff - pglen;
            if (curr) {
                vma_pgoff = curr->vm_pgoff;
                remove = curr;
                err = dup_anon_vma(next, curr, &anon_dup);
            }
        }
    }

    if (err)
        goto reset;

    {
        bool expanded = vma_start < vma->vm_start || vma_end > vma->vm_end;
        if (expanded)
            vma_iter_config(vmi, vma_start, vma_end);
        else
            vma_iter_config(vmi, adjust->vm_start + adj_start, adjust->vm_end);
        if (vma_iter_prealloc(vmi, vma)) {
            undo_dup_anon_vma(anon_dup);
            goto reset;
        }

        struct vma_prepare vp;
        init_multi_vma_prep(&vp, vma, adjust, remove, remove2);
        vma_prepare(&vp);
        vma->vm_start = vma_start;
        vma->vm_end = vma_end;
        vma->vm_pgoff = vma_pgoff;
        if (expanded)
            vma_iter_store(vmi, vma);
        if (adj_start) {
            adjust->vm_start += adj_start;
            adjust->vm_pgoff += adj_start >> PAGE_SHIFT;
            if (adj_start < 0) {
                WARN_ON(expanded);
                vma_iter_store(vmi, adjust);
            }
        }
        vma_complete(&vp, vmi, mm);
        vma_iter_free(vmi);
        return res;
    }

reset:
    vma_iter_set(vmi, addr);
    vma_iter_load(vmi);
    return nullptr;
}

int vma_expand(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
               pgoff_t pgoff, struct vm_area_struct *next)
{
    struct vm_area_struct *anon_dup = nullptr;
    bool remove_next = false;

    if (next && vma != next && end == next->vm_end) {
        remove_next = true;
        int ret = dup_anon_vma(vma, next, &anon_dup);
        if (ret)
            return ret;
    }

    // Not merging but overwriting any part of next is not handled.
    WARN_ON(next && !remove_next && next != vma && end > next->vm_start);
    // Only handles expanding.
    WARN_ON(vma->vm_start < start || vma->vm_end > end);

    vma_iter_config(vmi, start, end);
    if (vma_iter_prealloc(vmi, vma)) {
        undo_dup_anon_vma(anon_dup);
        return -ENOMEM;
    }

    struct vma_prepare vp;
    init_multi_vma_prep(&vp, vma, nullptr, remove_next ? next : nullptr, nullptr);
    vma_prepare(&vp);
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_iter_store(vmi, vma);
    vma_complete(&vp, vmi, vma->vm_mm);
    vma_iter_free(vmi);
    return 0;
}

int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
               pgoff_t pgoff)
{
    WARN_ON((vma->vm_start != start) && (vma->vm_end != end));

    if (vma->vm_start < start)
        vma_iter_config(vmi, vma->vm_start, start);
    else
        vma_iter_config(vmi, end, vma->vm_end);
    if (vma_iter_prealloc(vmi, nullptr))
        return -ENOMEM;

    struct vma_prepare vp;
    init_vma_prep(&vp, vma);
    vma_prepare(&vp);
    mas_store_prealloc(&vmi->mas, nullptr);
    vma->vm_start = start;
    vma->vm_end = end;
    vma->vm_pgoff = pgoff;
    vma_complete(&vp, vmi, vma->vm_mm);
    vma_iter_free(vmi);
    return 0;
}

int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    WARN_ON(vma->vm_start >= addr);
    WARN_ON(vma->vm_end <= addr);

    if (vma->vm_ops && vma->vm_ops->may_split) {
        int err = vma->vm_ops->may_split(vma, addr);
        if (err)
            return err;
    }

    struct vm_area_struct *n = vm_area_dup(vma);
    if (!n)
        return -ENOMEM;
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }

    vma_iter_config(vmi, n->vm_start, n->vm_end);
    if (vma_iter_prealloc(vmi, n)) {
        vm_area_free(n);
        return -ENOMEM;
    }
    int err = anon_vma_clone(n, vma);
    if (err) {
        vma_iter_free(vmi);
        vm_area_free(n);
        return err;
    }

    if (n->vm_file)
        get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);

    struct vma_prepare vp;
    init_vma_prep(&vp, vma);
    vp.insert = n;
    vma_prepare(&vp);
    if (new_below) {
        vma->vm_start = addr;
        vma->vm_pgoff += (addr - n->vm_start) >> PAGE_SHIFT;
    } else {
        vma->vm_end = addr;
    }
    vma_complete(&vp, vmi, vma->vm_mm);
    vma_iter_free(vmi);

    // Leave the cursor on vma.
    if (new_below)
        vma_next(vmi);
    return 0;
}

int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    if (vma->vm_mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(vmi, vma, addr, new_below);
}

// ---------------------------------------------------------------------------
// anon_vma sharing between neighbours.

static bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
    return a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
           !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
           b->vm_pgoff == a->vm_pgoff + ((b->vm_start - a->vm_start) >> PAGE_SHIFT);
}

static struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
                                          struct vm_area_struct *b)
{
    if (anon_vma_compatible(a, b)) {
        struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
        if (anon_vma && list_is_singular(&old->anon_vma_chain))
            return anon_vma;
    }
    return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
    struct anon_vma *anon_vma = nullptr;
    VMA_ITERATOR(vmi, vma->vm_mm, vma->vm_end);
    struct vm_area_struct *next = vma_iter_load(&vmi);
    if (next) {
        anon_vma = reusable_anon_vma(next, vma, next);
        if (anon_vma)
            return anon_vma;
    }
    vma_iter_set(&vmi, vma->vm_start);
    vma_iter_load(&vmi);
    struct vm_area_struct *prev = vma_prev(&vmi);
    if (prev)
        anon_vma = reusable_anon_vma(prev, prev, vma);
    return anon_vma;
}
