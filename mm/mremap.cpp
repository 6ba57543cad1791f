// mremap: shrink, grow in place, or move a mapping by carrying its
// page-table entries to a new area.
#include <norix/syscalls.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include "vma_internal.h"

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                pgoff_t pgoff, bool *need_rmap_locks)
{
    struct vm_area_struct *vma = *vmap;
    unsigned long vma_start = vma->vm_start;
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *new_vma, *prev;
    bool faulted_in_anon_vma = true;
    VMA_ITERATOR(vmi, mm, addr);

    // A never-faulted anonymous area may take the offset of its new place,
    // which lets it merge with its new neighbours.
    if (unlikely(vma_is_anonymous(vma) && !vma->anon_vma)) {
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }

    new_vma = find_vma_prev(mm, addr, &prev);
    if (new_vma && new_vma->vm_start < addr + len)
        return nullptr; // the caller made room

    vma_iter_set(&vmi, addr);
    vma_iter_load(&vmi);
    new_vma = vma_merge(&vmi, mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (new_vma) {
        // The source was merged into the destination: only possible for a
        // never-faulted area.
        if (unlikely(vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end)) {
            WARN_ON(faulted_in_anon_vma);
            *vmap = vma = new_vma;
        }
        *need_rmap_locks = (new_vma->vm_pgoff <= vma->vm_pgoff);
        return new_vma;
    }

    new_vma = vm_area_dup(vma);
    if (!new_vma)
        return nullptr;
    new_vma->vm_start = addr;
    new_vma->vm_end = addr + len;
    new_vma->vm_pgoff = pgoff;
    if (anon_vma_clone(new_vma, vma))
        goto out_free_vma;
    if (new_vma->vm_file)
        get_file(new_vma->vm_file);
    if (new_vma->vm_ops && new_vma->vm_ops->open)
        new_vma->vm_ops->open(new_vma);
    if (vma_link(mm, new_vma))
        goto out_vma_link;
    *need_rmap_locks = false;
    return new_vma;

out_vma_link:
    if (new_vma->vm_ops && new_vma->vm_ops->close)
        new_vma->vm_ops->close(new_vma);
    if (new_vma->vm_file)
        fput(new_vma->vm_file);
    unlink_anon_vmas(new_vma);
out_free_vma:
    vm_area_free(new_vma);
    return nullptr;
}

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                              unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags)
{
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *new_vma;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long new_pgoff, moved_len, hiwater_vm;
    bool account_start = false, account_end = false;
    unsigned long to_account = new_len - old_len;
    bool need_rmap_locks;
    int err = 0;
    VMA_ITERATOR(vmi, mm, old_addr);

    if (mm->map_count >= sysctl_max_map_count - 3)
        return -ENOMEM;
    if (unlikely(flags & MREMAP_DONTUNMAP))
        to_account = new_len;

    if (vma->vm_ops && vma->vm_ops->may_split) {
        if (vma->vm_start != old_addr)
            err = vma->vm_ops->may_split(vma, old_addr);
        if (!err && vma->vm_end != old_addr + old_len)
            err = vma->vm_ops->may_split(vma, old_addr + old_len);
        if (err)
            return err;
    }

    if (vm_flags & VM_ACCOUNT) {
        if (security_vm_enough_memory_mm(mm, to_account >> PAGE_SHIFT))
            return -ENOMEM;
    }

    new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma) {
        if (vm_flags & VM_ACCOUNT)
            vm_unacct_memory(to_account >> PAGE_SHIFT);
        return -ENOMEM;
    }

    moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len) {
        err = -ENOMEM;
    } else if (vma->vm_ops && vma->vm_ops->mremap) {
        err = vma->vm_ops->mremap(new_vma);
    }

    if (unlikely(err)) {
        // Put the entries back and unmap the new area instead: the old
        // mapping stays intact.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = (unsigned long)err;
    }

    // The charge now belongs to the new area: unmapping the old one must
    // not return it. Pieces of the old area that remain get it back.
    if ((vm_flags & VM_ACCOUNT) && !(flags & MREMAP_DONTUNMAP)) {
        vm_flags_clear(vma, VM_ACCOUNT);
        account_start = old_addr > vma->vm_start;
        account_end = old_addr + old_len < vma->vm_end;
    }

    // The unmap below lowers total_vm by old_len: raise it first.
    hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, (long)(new_len >> PAGE_SHIFT));

    if (unlikely(!err && (flags & MREMAP_DONTUNMAP))) {
        vm_flags_clear(vma, VM_LOCKED_MASK);
        // The old area's pages moved: it no longer needs its anon_vmas.
        if (new_vma != vma && vma->vm_start == old_addr && vma->vm_end == old_addr + old_len)
            unlink_anon_vmas(vma);
        return new_addr;
    }

    vma_iter_init(&vmi, mm, old_addr);
    if (do_vmi_munmap(&vmi, mm, old_addr, old_len, nullptr, false) < 0) {
        // The area could not be split: the move stays charged.
        if (vm_flags & VM_ACCOUNT)
            vm_acct_memory((long)(old_len >> PAGE_SHIFT));
        account_start = account_end = false;
    }

    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    mm->hiwater_vm = hiwater_vm;

    if (account_start) {
        struct vm_area_struct *piece = vma_lookup(mm, old_addr - 1);
        if (piece)
            vm_flags_set(piece, VM_ACCOUNT);
    }
    if (account_end) {
        struct vm_area_struct *piece = vma_lookup(mm, old_addr + old_len);
        if (piece)
            vm_flags_set(piece, VM_ACCOUNT);
    }
    return new_addr;
}

static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                            unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = vma_lookup(mm, addr);
    if (!vma)
        return (struct vm_area_struct *)ERR_PTR(-EFAULT);

    // Duplicating a private mapping would give two copy-on-write views of
    // one anon_vma; it is not supported.
    if (!old_len && !(vma->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
        pr_warn_once("%s (%d): attempted to duplicate a private mapping with mremap.  This is not supported.\n",
                     current->comm, current->pid);
        return (struct vm_area_struct *)ERR_PTR(-EINVAL);
    }
    if ((flags & MREMAP_DONTUNMAP) && (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
        return (struct vm_area_struct *)ERR_PTR(-EINVAL);
    if (old_len > vma->vm_end - addr)
        return (struct vm_area_struct *)ERR_PTR(-EFAULT);
    if (new_len == old_len)
        return vma;

    {
        pgoff_t pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
        pgoff += vma->vm_pgoff;
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return (struct vm_area_struct *)ERR_PTR(-EINVAL);
    }
    if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
        return (struct vm_area_struct *)ERR_PTR(-EFAULT);
    if (!mlock_future_ok(mm, vma->vm_flags, new_len - old_len))
        return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
    if (!may_expand_vm(mm, vma->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
    return vma;
}

static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                               unsigned long new_len, bool *locked, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned long ret;
    unsigned long map_flags = 0;

    if (offset_in_page(new_addr))
        return -EINVAL;
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return -EINVAL;
    // The ranges may not overlap.
    if (addr + old_len > new_addr && new_addr + new_len > addr)
        return -EINVAL;
    // Both ranges may be split in three; fail now rather than half-way.
    if ((mm->map_count + 2) >= sysctl_max_map_count - 3)
        return -ENOMEM;

    if (flags & MREMAP_FIXED) {
        ret = (unsigned long)do_munmap(mm, new_addr, new_len, nullptr);
        if (ret)
            return ret;
    }
    if (old_len > new_len) {
        ret = (unsigned long)do_munmap(mm, addr + new_len, old_len - new_len, nullptr);
        if (ret)
            return ret;
        old_len = new_len;
    }

    vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma))
        return (unsigned long)PTR_ERR(vma);

    // The old area stays with MREMAP_DONTUNMAP: the address space grows.
    if ((flags & MREMAP_DONTUNMAP) && !may_expand_vm(mm, vma->vm_flags, old_len >> PAGE_SHIFT))
        return -ENOMEM;

    if (flags & MREMAP_FIXED)
        map_flags |= MAP_FIXED;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;

    ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                            vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
    if (IS_ERR_VALUE(ret))
        return ret;
    if (!(flags & MREMAP_FIXED))
        new_addr = ret;

    return move_vma(vma, addr, old_len, new_len, new_addr, locked, flags);
}

static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (find_vma_intersection(vma->vm_mm, vma->vm_end, end))
        return false;
    if (IS_ERR_VALUE(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED)))
        return false;
    return true;
}

unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                        unsigned long new_addr)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned long ret = -EINVAL;
    bool locked = false;

    if (flags & ~(unsigned long)(MREMAP_FIXED | MREMAP_MAYMOVE | MREMAP_DONTUNMAP))
        return ret;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return ret;
    if ((flags & MREMAP_DONTUNMAP) && (!(flags & MREMAP_MAYMOVE) || old_len != new_len))
        return ret;
    if (offset_in_page(addr))
        return ret;

    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    // A length that rounds to zero (new_len 0, or overflow) is refused.
    if (!new_len)
        return ret;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vma = vma_lookup(mm, addr);
    if (!vma) {
        ret = -EFAULT;
        goto out;
    }

    if (flags & (MREMAP_FIXED | MREMAP_DONTUNMAP)) {
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
        goto out;
    }

    // Shrinking: unmap the tail. The unmap releases the lock on success.
    if (old_len >= new_len) {
        if (old_len == new_len) {
            ret = addr;
            goto out;
        }
        VMA_ITERATOR(vmi, mm, addr + new_len);
        int err = do_vmi_munmap(&vmi, mm, addr + new_len, old_len - new_len, nullptr, true);
        if (err) {
            ret = (unsigned long)err;
            goto out;
        }
        return addr;
    }

    vma = vma_to_resize(addr, old_len, new_len, flags);
    if (IS_ERR(vma)) {
        ret = (unsigned long)PTR_ERR(vma);
        goto out;
    }

    // Grow in place when the range reaches the end of the area and the
    // addresses after it are free.
    if (old_len == vma->vm_end - addr) {
        unsigned long delta = new_len - old_len;
        if (vma_expandable(vma, delta)) {
            long pages = (long)(delta >> PAGE_SHIFT);
            VMA_ITERATOR(vmi, mm, vma->vm_end);
            if (vma->vm_flags & VM_ACCOUNT) {
                if (security_vm_enough_memory_mm(mm, pages)) {
                    ret = -ENOMEM;
                    goto out;
                }
            }
            pgoff_t extension_pgoff = vma->vm_pgoff + ((addr + old_len - vma->vm_start) >> PAGE_SHIFT);
            vma = vma_merge(&vmi, mm, vma, addr + old_len, addr + new_len, vma->vm_flags, vma->anon_vma,
                            vma->vm_file, extension_pgoff);
            if (!vma) {
                vm_unacct_memory(pages);
                ret = -ENOMEM;
                goto out;
            }
            vm_stat_account(mm, vma->vm_flags, pages);
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += pages;
                locked = true;
                new_addr = addr;
            }
            ret = addr;
            goto out;
        }
    }

    ret = -ENOMEM;
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (IS_ERR_VALUE(new_addr)) {
            ret = new_addr;
            goto out;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked, flags);
    }

out:
    if (offset_in_page(ret))
        locked = false;
    mmap_write_unlock(mm);
    if (locked && new_len > old_len)
        mm_populate(new_addr + old_len, new_len - old_len);
    return ret;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr)
{
    return (long)do_mremap(addr, old_len, new_len, flags, new_addr);
}
