// Creating mappings: argument checks and flag translation (do_mmap), the
// region set-up with its unwind (mmap_region), address placement and the
// gap search, and the limits that bound an address space.
#include <norix/syscalls.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/bug.h>
#include <asm/pgtable.h>
#include "vma_internal.h"

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
bool ignore_rlimit_data;

static int __init init_mmap_min_addr(void)
{
    mmap_min_addr = dac_mmap_min_addr;
    return 0;
}
pure_initcall(init_mmap_min_addr);

static int __init cmdline_parse_stack_guard_gap(char *p)
{
    char *endptr;
    unsigned long val = simple_strtoul(p, &endptr, 10);
    if (!*endptr)
        stack_guard_gap = val << PAGE_SHIFT;
    return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

// ---------------------------------------------------------------------------
// Limits and statistics.

void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages)
{
    WRITE_ONCE(mm->total_vm, READ_ONCE(mm->total_vm) + npages);
    if (is_exec_mapping(flags))
        mm->exec_vm += npages;
    else if (is_stack_mapping(flags))
        mm->stack_vm += npages;
    else if (is_data_mapping(flags))
        mm->data_vm += npages;
}

bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages)
{
    if (mm->total_vm + npages > mm_rlimit(RLIMIT_AS) >> PAGE_SHIFT)
        return false;

    if (is_data_mapping(flags) && mm->data_vm + npages > mm_rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
        // Workaround for programs that map the heap with an old limit.
        if (mm_rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= mm_rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
            return true;
        pr_warn_once("%s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
                     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, mm_rlimit(RLIMIT_DATA),
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        if (!ignore_rlimit_data)
            return false;
    }
    return true;
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
    if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
        return true;
    unsigned long locked_pages = bytes >> PAGE_SHIFT;
    locked_pages += mm->locked_vm;
    unsigned long limit_pages = mm_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    return locked_pages <= limit_pages;
}

// ---------------------------------------------------------------------------
// Page protection of an area.

#define PTE_MT_FIELD 0x3cu
#define PTE_MT_UNCACHED 0x00u
#define PTE_MT_WC 0x04u
#define PTE_DEVICE_MASK 0x67cu
#define PTE_DEVICE_PATTERN 0x650u

pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
    pgprot_t prot = vm_get_page_prot(vm_flags);
    if ((oldprot & PTE_MT_FIELD) == PTE_MT_UNCACHED)
        return prot & ~PTE_MT_FIELD;
    if ((oldprot & PTE_MT_FIELD) == PTE_MT_WC)
        return (prot & ~PTE_MT_FIELD) | PTE_MT_WC;
    if ((oldprot & PTE_DEVICE_MASK) == PTE_DEVICE_PATTERN)
        return (prot & ~PTE_DEVICE_MASK) | PTE_DEVICE_PATTERN;
    return prot;
}

bool vma_needs_dirty_tracking(struct vm_area_struct *vma)
{
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return false;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return true;
    if (vma->vm_flags & VM_PFNMAP)
        return false;
    return vma->vm_file && mapping_can_writeback(vma->vm_file->f_mapping);
}

int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return 0;
    if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
        return 1;
    // A protection the mmap operation chose itself must not change.
    if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vma->vm_flags))
        return 0;
    if (vma->vm_flags & VM_PFNMAP)
        return 0;
    return vma->vm_file && mapping_can_writeback(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    pgprot_t prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
    if (vma_wants_writenotify(vma, prot)) {
        // Shared writable pages start read-only: the first write faults
        // and tells the file system.
        vm_flags &= ~VM_SHARED;
        prot = vm_pgprot_modify(prot, vm_flags);
    }
    WRITE_ONCE(vma->vm_page_prot, prot);
}

// ---------------------------------------------------------------------------
// Placement.

unsigned long stack_guard_start_gap(struct vm_area_struct *vma)
{
    return (vma->vm_flags & VM_GROWSDOWN) ? stack_guard_gap : 0;
}

static unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    unsigned long low_limit = max(info->low_limit, mmap_min_addr);
    MA_STATE(mas, &current->mm->mm_mt, 0, 0);

retry:
    if (info->high_limit <= low_limit || mas_empty_area(&mas, low_limit, info->high_limit - 1, length))
        return -ENOMEM;
    {
        unsigned long gap = mas.index;
        gap += (info->align_offset - gap) & info->align_mask;
        auto *tmp = (struct vm_area_struct *)mas_next(&mas, ULONG_MAX);
        if (tmp && (tmp->vm_flags & VM_GROWSDOWN)) {
            if (vm_start_gap(tmp) < gap + length - 1) {
                low_limit = tmp->vm_end;
                mas_reset(&mas);
                goto retry;
            }
        } else {
            tmp = (struct vm_area_struct *)mas_prev(&mas, 0);
            if (tmp && vm_end_gap(tmp) > gap) {
                low_limit = vm_end_gap(tmp);
                mas_reset(&mas);
                goto retry;
            }
        }
        return gap;
    }
}

static unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    unsigned long low_limit = max(info->low_limit, mmap_min_addr);
    unsigned long high_limit = info->high_limit;
    MA_STATE(mas, &current->mm->mm_mt, 0, 0);

retry:
    if (high_limit <= low_limit || mas_empty_area_rev(&mas, low_limit, high_limit - 1, length))
        return -ENOMEM;
    {
        unsigned long gap = mas.last + 1 - info->length;
        gap -= (gap - info->align_offset) & info->align_mask;
        unsigned long gap_end = mas.last;
        auto *tmp = (struct vm_area_struct *)mas_next(&mas, ULONG_MAX);
        if (tmp && (tmp->vm_flags & VM_GROWSDOWN)) {
            if (vm_start_gap(tmp) <= gap_end) {
                high_limit = vm_start_gap(tmp);
                mas_reset(&mas);
                goto retry;
            }
        } else {
            tmp = (struct vm_area_struct *)mas_prev(&mas, 0);
            if (tmp && vm_end_gap(tmp) > gap) {
                high_limit = tmp->vm_start;
                mas_reset(&mas);
                goto retry;
            }
        }
        return gap;
    }
}

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown(info);
    return unmapped_area(info);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    if ((flags & MAP_FIXED) && addr < FIRST_USER_ADDRESS)
        return -EINVAL;
    if (len > TASK_SIZE)
        return -ENOMEM;

    get_unmapped_area_fn get_area = current->mm->get_unmapped_area;
    if (file) {
        if (file->f_op->get_unmapped_area)
            get_area = file->f_op->get_unmapped_area;
    } else if ((flags & MAP_TYPE) == MAP_SHARED) {
        // Shared anonymous memory is placed like any other mapping until
        // its own placement policy exists.
        pgoff = 0;
    }
    if (!get_area)
        get_area = arch_get_unmapped_area;

    addr = get_area(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (offset_in_page(addr))
        return -EINVAL;
    return cap_mmap_addr(addr) ?: addr;
}

// ---------------------------------------------------------------------------
// do_mmap.

// The largest mappable size of a file, in bytes (0: no limit).
static unsigned long long file_mmap_size_max(struct file *file, struct inode *inode)
{
    if (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISSOCK(inode->i_mode))
        return (1ULL << 44) - PAGE_SIZE;
    if (file->f_mode & FMODE_UNSIGNED_OFFSET)
        return 0;
    return 0xffffffffULL;
}

static bool file_mmap_ok(struct file *file, struct inode *inode, unsigned long pgoff, unsigned long len)
{
    unsigned long long maxsize = file_mmap_size_max(file, inode);
    if (!maxsize)
        return true;
    if (len > maxsize)
        return false;
    maxsize -= len;
    return pgoff <= maxsize >> PAGE_SHIFT;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff, unsigned long *populate,
                      struct list_head *uf)
{
    struct mm_struct *mm = current->mm;

    *populate = 0;
    if (!len)
        return -EINVAL;

    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED)) {
        // A non-zero hint below the floor (even one that rounds to 0)
        // becomes the floor.
        unsigned long hint = addr & PAGE_MASK;
        if (addr && hint < mmap_min_addr)
            hint = PAGE_ALIGN(mmap_min_addr);
        addr = hint;
    }

    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
        return -EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;

    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (flags & MAP_FIXED_NOREPLACE) {
        if (find_vma_intersection(mm, addr, addr + len))
            return -EEXIST;
    }

    vm_flags |= (vm_flags_t)(prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) | mm->def_flags | VM_MAYREAD |
                VM_MAYWRITE | VM_MAYEXEC;
    if (flags & MAP_GROWSDOWN)
        vm_flags |= VM_GROWSDOWN;
    if (flags & MAP_LOCKED)
        vm_flags |= VM_LOCKED;
    if (flags & MAP_SYNC)
        vm_flags |= VM_SYNC;

    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return -EPERM;
    if (!mlock_future_ok(mm, vm_flags, len))
        return -EAGAIN;

    if (file) {
        struct inode *inode = file_inode(file);
        if (!file_mmap_ok(file, inode, pgoff, len))
            return -EOVERFLOW;

        unsigned long flags_mask = LEGACY_MAP_MASK | file->f_op->mmap_supported_flags;
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            // Unknown flags are ignored with the old type.
            flags &= LEGACY_MAP_MASK;
            fallthrough;
        case MAP_SHARED_VALIDATE:
            if (flags & ~flags_mask)
                return -EOPNOTSUPP;
            if (prot & PROT_WRITE) {
                if (!(file->f_mode & FMODE_WRITE))
                    return -EACCES;
                if (IS_SWAPFILE(inode))
                    return -ETXTBSY;
            }
            if (IS_APPEND(inode) && (file->f_mode & FMODE_WRITE))
                return -EACCES;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            if (!(file->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            fallthrough;
        case MAP_PRIVATE:
            if (!(file->f_mode & FMODE_READ))
                return -EACCES;
            if (path_noexec(file)) {
                if (vm_flags & VM_EXEC)
                    return -EPERM;
                vm_flags &= ~VM_MAYEXEC;
            }
            if (!file->f_op->mmap)
                return -ENODEV;
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_PRIVATE:
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }

    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

// Pages of existing areas inside [addr, end), clipped to it.
static unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
    VMA_ITERATOR(vmi, mm, addr);
    struct vm_area_struct *vma;
    unsigned long nr_pages = 0;
    for_each_vma_range(vmi, vma, end) {
        unsigned long vm_start = max(addr, vma->vm_start);
        unsigned long vm_end = min(end, vma->vm_end);
        nr_pages += PHYS_PFN(vm_end - vm_start);
    }
    return nr_pages;
}

static inline bool accountable_mapping(struct file *file, vm_flags_t vm_flags)
{
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
                          unsigned long pgoff, struct list_head *uf)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = nullptr, *next, *prev, *merge;
    pgoff_t pglen = len >> PAGE_SHIFT;
    unsigned long charged = 0;
    unsigned long end = addr + len;
    unsigned long merge_start = addr, merge_end = end;
    pgoff_t vm_pgoff = 0;
    int error;
    VMA_ITERATOR(vmi, mm, addr);

    if (!may_expand_vm(mm, vm_flags, pglen)) {
        // A fixed mapping replaces what is there: count only the growth.
        unsigned long nr_pages = count_vma_pages_range(mm, addr, end);
        if (!may_expand_vm(mm, vm_flags, pglen - nr_pages))
            return -ENOMEM;
    }

    if (do_vmi_munmap(&vmi, mm, addr, len, uf, false))
        return -ENOMEM;

    if (accountable_mapping(file, vm_flags)) {
        charged = pglen;
        if (security_vm_enough_memory_mm(mm, charged))
            return -ENOMEM;
        vm_flags |= VM_ACCOUNT;
    }

    next = vma_next(&vmi);
    prev = vma_prev(&vmi);
    if (vm_flags & VM_SPECIAL) {
        if (prev)
            vma_iter_next_range(&vmi);
        goto cannot_expand;
    }

    vma = nullptr;
    if (next && next->vm_start == end && can_vma_merge_before(next, vm_flags, nullptr, file, pgoff + pglen)) {
        merge_end = next->vm_end;
        vma = next;
        vm_pgoff = next->vm_pgoff - pglen;
    }
    if (prev && prev->vm_end == addr &&
        can_vma_merge_after(prev, vm_flags, vma ? vma->anon_vma : nullptr, file, pgoff)) {
        merge_start = prev->vm_start;
        vma = prev;
        vm_pgoff = prev->vm_pgoff;
    } else if (prev) {
        vma_iter_next_range(&vmi);
    }

    if (vma && !vma_expand(&vmi, vma, merge_start, merge_end, vm_pgoff, next)) {
        // A file mapping that only extends an area never calls mmap.
        goto expanded;
    }
    if (vma == prev)
        vma_iter_set(&vmi, addr);

cannot_expand:
    vma = vm_area_alloc(mm);
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma_iter_config(&vmi, addr, end);
    vma->vm_start = addr;
    vma->vm_end = end;
    vm_flags_init(vma, vm_flags);
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;

    if (file) {
        if (vm_flags & VM_SHARED) {
            error = mapping_map_writable(file->f_mapping);
            if (error)
                goto free_vma;
        }
        vma->vm_file = get_file(file);
        error = call_mmap(file, vma);
        if (error)
            goto unmap_and_free_vma;

        // The operation may not move the start: the tree was searched for it.
        error = -EINVAL;
        if (WARN_ON(addr != vma->vm_start))
            goto close_and_free_vma;

        vma_iter_config(&vmi, addr, end);
        // The operation may have changed the flags: try merging again.
        if (unlikely(vm_flags != vma->vm_flags && prev)) {
            merge = vma_merge(&vmi, mm, prev, vma->vm_start, vma->vm_end, vma->vm_flags, nullptr,
                              vma->vm_file, vma->vm_pgoff);
            if (merge) {
                fput(vma->vm_file);
                vm_area_free(vma);
                vma = merge;
                vm_flags = vma->vm_flags;
                goto unmap_writable;
            }
        }
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
        error = shmem_zero_setup(vma);
        if (error)
            goto free_vma;
    } else {
        vma_set_anonymous(vma);
    }

    if (test_bit(MMF_HAS_MDWE, &mm->flags) && (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_EXEC)) {
        error = -EACCES;
        goto close_and_free_vma;
    }

    error = -ENOMEM;
    if (vma_iter_prealloc(&vmi, vma))
        goto close_and_free_vma;

    vma_iter_store(&vmi, vma);
    mm->map_count++;
    if (vma->vm_file) {
        i_mmap_lock_write(vma->vm_file->f_mapping);
        if (vma->vm_flags & VM_SHARED)
            mapping_allow_writable(vma->vm_file->f_mapping);
        flush_dcache_mmap_lock(vma->vm_file->f_mapping);
        vma_interval_tree_insert(vma, &vma->vm_file->f_mapping->i_mmap);
        flush_dcache_mmap_unlock(vma->vm_file->f_mapping);
        i_mmap_unlock_write(vma->vm_file->f_mapping);
    }
    vma_iter_free(&vmi);

unmap_writable:
    if (file && (vm_flags & VM_SHARED))
        mapping_unmap_writable(file->f_mapping);
    file = vma->vm_file;

expanded:
    vm_stat_account(mm, vm_flags, pglen);
    if (vm_flags & VM_LOCKED) {
        if ((vm_flags & VM_SPECIAL))
            vm_flags_clear(vma, VM_LOCKED_MASK);
        else
            mm->locked_vm += pglen;
    }
    vma_set_page_prot(vma);
    return addr;

close_and_free_vma:
    if (file && vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
unmap_and_free_vma:
    fput(vma->vm_file);
    vma->vm_file = nullptr;
    vma_iter_set(&vmi, vma->vm_end);
    // Undo any partial mapping done by a device driver.
    unmap_region(mm, &vmi.mas, vma, prev, next, vma->vm_start, vma->vm_end, vma->vm_end, true);
    if (file && (vm_flags & VM_SHARED))
        mapping_unmap_writable(file->f_mapping);
free_vma:
    vm_area_free(vma);
unacct_error:
    if (charged)
        vm_unacct_memory(charged);
    return error;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    struct mm_struct *mm = current->mm;
    unsigned long populate;
    LIST_HEAD(uf);

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, &uf);
    mmap_write_unlock(mm);
    if (populate && !IS_ERR_VALUE(ret))
        mm_populate(ret, populate);
    return ret;
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                              unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;

    if (!(flags & MAP_ANONYMOUS)) {
        file = fget((unsigned int)fd);
        if (!file)
            return -EBADF;
    }
    unsigned long retval;
    if (flags & MAP_HUGETLB)
        retval = -EINVAL;
    else
        retval = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    if (file)
        fput(file);
    return retval;
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                    unsigned long pgoff)
{
    return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}
