// Removing mappings and moving the heap and stack edges: munmap, brk, the
// growth of downward stacks and the teardown of a whole address space.
#include <norix/syscalls.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/mmu_gather.h>
#include <asm/pgtable.h>
#include "vma_internal.h"

// Drop the areas detached by an unmap: statistics, commit charge, close,
// file reference and the record itself.
static void remove_mt(struct mm_struct *mm, struct ma_state *mas)
{
    unsigned long nr_accounted = 0;
    struct vm_area_struct *vma;

    update_hiwater_vm(mm);
    while ((vma = (struct vm_area_struct *)mas_find(mas, ULONG_MAX)) != nullptr) {
        long nrpages = (long)vma_pages(vma);
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, -nrpages);
        if (vma->vm_ops && vma->vm_ops->close)
            vma->vm_ops->close(vma);
        if (vma->vm_file)
            fput(vma->vm_file);
        vm_area_free(vma);
    }
    vm_unacct_memory(nr_accounted);
}

int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
                        unsigned long start, unsigned long end, struct list_head *uf, bool unlock)
{
    struct vm_area_struct *prev, *next = nullptr, *first = vma;
    struct maple_tree mt_detach;
    int count = 0;
    int error = -ENOMEM;
    unsigned long locked_vm = 0;

    mt_init_flags(&mt_detach, vmi->mas.tree->ma_flags & MT_FLAGS_LOCK_MASK);
    MA_STATE(mas_detach, &mt_detach, 0, 0);

    if (start > vma->vm_start) {
        // Splitting into three needs room for one more area.
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            goto map_count_exceeded;
        error = __split_vma(vmi, vma, start, 1);
        if (error)
            goto start_split_failed;
    }
    first = vma;

    next = vma;
    do {
        if (next->vm_end > end) {
            error = __split_vma(vmi, next, end, 0);
            if (error)
                goto end_split_failed;
        }
        mas_set(&mas_detach, count);
        error = mas_store_gfp(&mas_detach, next, GFP_KERNEL);
        if (error)
            goto munmap_gather_failed;
        if (next->vm_flags & VM_LOCKED)
            locked_vm += vma_pages(next);
        count++;
    } while ((next = vma_find(vmi, end)) != nullptr);

    // The point of no return: take the range out of the tree.
    vma_iter_set(vmi, start);
    error = vma_iter_clear_gfp(vmi, start, end, GFP_KERNEL);
    if (error)
        goto clear_tree_failed;

    mm->locked_vm -= locked_vm;
    mm->map_count -= count;
    if (unlock)
        mmap_write_downgrade(mm);

    prev = vma_iter_prev_range(vmi);
    next = vma_next(vmi);
    if (next)
        vma_iter_prev_range(vmi);

    mas_set(&mas_detach, 1);
    unmap_region(mm, &mas_detach, first, prev, next, start, end, count, !unlock);
    mas_set(&mas_detach, 0);
    remove_mt(mm, &mas_detach);
    if (unlock)
        mmap_read_unlock(mm);
    __mt_destroy(&mt_detach);
    return 0;

clear_tree_failed:
end_split_failed:
munmap_gather_failed:
    __mt_destroy(&mt_detach);
start_split_failed:
map_count_exceeded:
    return error;
}

int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start, size_t len,
                  struct list_head *uf, bool unlock)
{
    if (offset_in_page(start) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end == start)
        return -EINVAL;

    struct vm_area_struct *vma = vma_find(vmi, end);
    if (!vma) {
        if (unlock)
            mmap_write_unlock(mm);
        return 0;
    }
    return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
    VMA_ITERATOR(vmi, mm, start);
    return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

int do_vma_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
                  struct list_head *uf, bool unlock)
{
    return do_vmi_align_munmap(vmi, vma, vma->vm_mm, start, end, uf, unlock);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
    struct mm_struct *mm = current->mm;
    VMA_ITERATOR(vmi, mm, start);

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    int ret = do_vmi_munmap(&vmi, mm, start, len, nullptr, unlock);
    if (ret || !unlock)
        mmap_write_unlock(mm);
    return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

void unmap_region(struct mm_struct *mm, struct ma_state *mas, struct vm_area_struct *vma,
                  struct vm_area_struct *prev, struct vm_area_struct *next, unsigned long start,
                  unsigned long end, unsigned long tree_end, bool mm_wr_locked)
{
    struct mmu_gather tlb;
    unsigned long mt_start = mas->index;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm);
    update_hiwater_rss(mm);
    unmap_vmas(&tlb, mas, vma, start, end, tree_end, mm_wr_locked);
    mas_set(mas, mt_start);
    free_pgtables(&tlb, mas, vma, prev ? prev->vm_end : FIRST_USER_ADDRESS, next ? next->vm_start : 0,
                  mm_wr_locked);
    tlb_finish_mmu(&tlb);
}

// ---------------------------------------------------------------------------
// The heap.

static int check_brk_limits(unsigned long addr, unsigned long len)
{
    unsigned long mapped_addr = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (IS_ERR_VALUE(mapped_addr))
        return (int)mapped_addr;
    return mlock_future_ok(current->mm, current->mm->def_flags, len) ? 0 : -EAGAIN;
}

// Extend the heap area vma (or make a new one) over [addr, addr + len).
static int do_brk_flags(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
                        unsigned long len, unsigned long flags)
{
    struct mm_struct *mm = current->mm;

    flags |= VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
    if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;

    if (vma && vma->vm_end == addr && can_vma_merge_after(vma, flags, nullptr, nullptr, addr >> PAGE_SHIFT)) {
        if (vma_expand(vmi, vma, vma->vm_start, addr + len, vma->vm_pgoff, nullptr))
            goto unacct_fail;
        goto out;
    }

    if (vma)
        vma_iter_next_range(vmi);
    vma = vm_area_alloc(mm);
    if (!vma)
        goto unacct_fail;
    vma_set_anonymous(vma);
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = addr >> PAGE_SHIFT;
    vm_flags_init(vma, flags);
    vma->vm_page_prot = vm_get_page_prot(flags);
    if (vma_iter_store_gfp(vmi, vma, GFP_KERNEL))
        goto mas_store_fail;
    mm->map_count++;
out:
    mm->total_vm += len >> PAGE_SHIFT;
    mm->data_vm += len >> PAGE_SHIFT;
    if (flags & VM_LOCKED)
        mm->locked_vm += (len >> PAGE_SHIFT);
    return 0;

mas_store_fail:
    vm_area_free(vma);
unacct_fail:
    vm_unacct_memory(len >> PAGE_SHIFT);
    return -ENOMEM;
}

unsigned long do_brk(unsigned long brk)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *brkvma, *next = nullptr;
    unsigned long newbrk, oldbrk, origbrk;
    bool populate = false;
    LIST_HEAD(uf);
    VMA_ITERATOR(vmi, mm, 0);

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    origbrk = mm->brk;

    {
        unsigned long min_brk = brk_randomized(current) ? mm->start_brk : mm->end_data;
        if (brk < min_brk)
            goto out;
    }
    // The data limit counts the heap and the initialised data together.
    if (mm_rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
        (brk - mm->start_brk) + (mm->end_data - mm->start_data) > mm_rlimit(RLIMIT_DATA))
        goto out;

    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    if (oldbrk == newbrk) {
        mm->brk = brk;
        goto success;
    }

    if (brk <= mm->brk) {
        // Shrinking: always allowed, and the lock is dropped by the unmap.
        vma_iter_init(&vmi, mm, newbrk);
        brkvma = vma_find(&vmi, oldbrk);
        if (!brkvma || brkvma->vm_start >= oldbrk)
            goto out;
        mm->brk = brk;
        if (do_vma_munmap(&vmi, brkvma, newbrk, oldbrk, &uf, true))
            goto out;
        return brk;
    }

    if (check_brk_limits(oldbrk, newbrk - oldbrk))
        goto out;

    // Keep the guard gap below a stack above the heap.
    vma_iter_init(&vmi, mm, oldbrk);
    next = vma_find(&vmi, newbrk + PAGE_SIZE + stack_guard_gap);
    if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
        goto out;

    brkvma = vma_prev_limit(&vmi, mm->start_brk);
    if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
        goto out;

    mm->brk = brk;
    if (mm->def_flags & VM_LOCKED)
        populate = true;

success:
    mmap_write_unlock(mm);
    if (populate)
        mm_populate(oldbrk, newbrk - oldbrk);
    return brk;

out:
    mm->brk = origbrk;
    mmap_write_unlock(mm);
    return origbrk;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    unsigned long len = PAGE_ALIGN(request);
    LIST_HEAD(uf);
    VMA_ITERATOR(vmi, mm, addr);

    if (len < request)
        return -ENOMEM;
    if (!len)
        return 0;
    if ((flags & ~VM_EXEC) != 0)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;

    int ret = check_brk_limits(addr, len);
    if (ret)
        goto limits_failed;
    ret = do_vmi_munmap(&vmi, mm, addr, len, &uf, false);
    if (ret)
        goto munmap_failed;
    {
        struct vm_area_struct *vma = vma_prev(&vmi);
        ret = do_brk_flags(&vmi, vma, addr, len, flags);
    }
    {
        bool populate = (mm->def_flags & VM_LOCKED) != 0;
        mmap_write_unlock(mm);
        if (populate && !ret)
            mm_populate(addr, len);
    }
    return ret;

munmap_failed:
limits_failed:
    mmap_write_unlock(mm);
    return ret;
}

int vm_brk(unsigned long addr, unsigned long len) { return vm_brk_flags(addr, len, 0); }

// ---------------------------------------------------------------------------
// Stack growth.

static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
    struct mm_struct *mm = vma->vm_mm;

    if (!may_expand_vm(mm, vma->vm_flags, grow))
        return -ENOMEM;
    if (size > mm_rlimit(RLIMIT_STACK))
        return -ENOMEM;
    if (!mlock_future_ok(mm, vma->vm_flags, grow << PAGE_SHIFT))
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, grow))
        return -ENOMEM;
    return 0;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *prev;
    int error = 0;
    VMA_ITERATOR(vmi, mm, vma->vm_start);

    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EFAULT;
    address &= PAGE_MASK;
    if (address < mmap_min_addr || address < FIRST_USER_ADDRESS)
        return -EPERM;

    // Keep the guard gap above an accessible area below.
    vma_iter_load(&vmi);
    prev = vma_prev(&vmi);
    if (prev) {
        if (!(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS) &&
            address - prev->vm_end < stack_guard_gap)
            return -ENOMEM;
        // Growing into any area below, accessible or not, would overlap it.
        if (address < prev->vm_end)
            return -ENOMEM;
        vma_iter_next_range(&vmi); // onto the gap below vma
    }

    vma_iter_config(&vmi, address, vma->vm_end);
    if (vma_iter_prealloc(&vmi, vma))
        return -ENOMEM;
    if (unlikely(anon_vma_prepare(vma))) {
        vma_iter_free(&vmi);
        return -ENOMEM;
    }

    // Another thread growing the same stack waits here.
    anon_vma_lock_write(vma->anon_vma);
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        if (grow <= vma->vm_pgoff) {
            error = acct_stack_growth(vma, size, grow);
            if (!error) {
                spin_lock(&mm->page_table_lock);
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, (long)grow);
                struct anon_vma_chain *avc;
                list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
                    anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                vma_iter_store(&vmi, vma);
                list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
                    anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
                spin_unlock(&mm->page_table_lock);
            }
        }
    }
    anon_vma_unlock_write(vma->anon_vma);
    vma_iter_free(&vmi);
    return error;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address)
{
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return -EINVAL;
    return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    unsigned long start = vma->vm_start;
    if (expand_stack_locked(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr)
{
    struct vm_area_struct *vma, *prev;

    mmap_read_unlock(mm);
    if (mmap_write_lock_killable(mm))
        return nullptr;

    vma = find_vma_prev(mm, addr, &prev);
    if (vma && vma->vm_start <= addr)
        goto success;
    if (vma && !expand_downwards(vma, addr))
        goto success;

    mmap_write_unlock(mm);
    return nullptr;

success:
    mmap_write_downgrade(mm);
    return vma;
}

// ---------------------------------------------------------------------------
// Teardown of a whole address space (its last user is gone).

void exit_mmap(struct mm_struct *mm)
{
    struct mmu_gather tlb;
    struct vm_area_struct *vma;
    unsigned long nr_accounted = 0;
    int count = 0;
    MA_STATE(mas, &mm->mm_mt, 0, 0);

    mmap_read_lock(mm);
    vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX);
    if (!vma) {
        mmap_read_unlock(mm);
        return;
    }

    lru_add_drain();
    flush_cache_mm(mm);
    tlb_gather_mmu_fullmm(&tlb, mm);
    unmap_vmas(&tlb, &mas, vma, 0, ULONG_MAX, ULONG_MAX, false);
    mmap_read_unlock(mm);

    // The OOM killer may skip this address space from now on.
    set_bit(MMF_OOM_SKIP, &mm->flags);
    mmap_write_lock(mm);
    mt_clear_in_rcu(&mm->mm_mt);
    mas_set(&mas, vma->vm_end);
    free_pgtables(&tlb, &mas, vma, FIRST_USER_ADDRESS, 0, true);
    tlb_finish_mmu(&tlb);

    mas_set(&mas, vma->vm_end);
    do {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += vma_pages(vma);
        if (vma->vm_ops && vma->vm_ops->close)
            vma->vm_ops->close(vma);
        if (vma->vm_file)
            fput(vma->vm_file);
        vm_area_free(vma);
        count++;
    } while ((vma = (struct vm_area_struct *)mas_find(&mas, ULONG_MAX)) != nullptr);

    BUG_ON(count != mm->map_count);
    __mt_destroy(&mm->mm_mt);
    mmap_write_unlock(mm);
    vm_unacct_memory(nr_accounted);
}

long sys_munmap(unsigned long addr, size_t len) { return __vm_munmap(addr, len, true); }

long sys_brk(unsigned long brk) { return (long)do_brk(brk); }
