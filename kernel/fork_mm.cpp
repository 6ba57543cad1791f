// The address-space half of process life: area records, creating an empty
// address space, duplicating one at fork, and the two reference counts
// that end with teardown and freeing.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/rmap.h>
#include <norix/mmap_lock.h>
#include <norix/mmu_gather.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/printk.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/init.h>
#include <norix/bug.h>
#include <norix/completion.h>
#include <norix/pid.h>
#include <norix/uaccess.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "../mm/vma_internal.h"

int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
// The process code's: ptrace access checks and futex wake-ups.
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int do_futex_wake(int *uaddr, int nr_wake);
void flush_tlb_mm(struct mm_struct *mm);

extern unsigned long default_dump_filter;

// Address spaces that hold swap entries.
DEFINE_SPINLOCK(mmlist_lock);

static struct kmem_cache *vm_area_cachep;
static struct kmem_cache *mm_cachep;

// The kernel's own address space: the kernel page tables and no areas.
struct mm_struct init_mm = {
    .context = {},
    .mm_mt = MTREE_INIT(init_mm.mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU),
    .get_unmapped_area = nullptr,
    .mmap_base = 0,
    .mmap_legacy_base = 0,
    .task_size = 0,
#ifndef __NORIX_HOST__
    .pgd = swapper_pg_dir,
#else
    .pgd = nullptr,
#endif
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .pgtables_bytes = {},
    .map_count = 0,
    .page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
    .mmap_lock = __RWSEM_INITIALIZER(init_mm.mmap_lock),
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
    .user_ns = &init_user_ns,
};

void vma_init(struct vm_area_struct *vma, struct mm_struct *mm)
{
    memset(vma, 0, sizeof(*vma));
    vma->vm_mm = mm;
    vma->vm_ops = &vma_dummy_vm_ops;
    INIT_LIST_HEAD(&vma->anon_vma_chain);
}

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
    auto *vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (vma)
        vma_init(vma, mm);
    return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
    auto *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!n)
        return nullptr;
    memcpy(n, orig, sizeof(*n));
    INIT_LIST_HEAD(&n->anon_vma_chain);
    return n;
}

void vm_area_free(struct vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

static const char *const resident_page_types[NR_MM_COUNTERS] = {
    "MM_FILEPAGES",
    "MM_ANONPAGES",
    "MM_SWAPENTS",
    "MM_SHMEMPAGES",
};

static void check_mm(struct mm_struct *mm)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = (long)percpu_counter_sum(&mm->rss_stat[i]);
        if (unlikely(x))
            pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, resident_page_types[i], x);
    }
    if (atomic_long_read(&mm->pgtables_bytes))
        pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", atomic_long_read(&mm->pgtables_bytes));
}

void mmgrab(struct mm_struct *mm) { atomic_inc(&mm->mm_count); }

void mmdrop(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}

void __mmdrop(struct mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    WARN_ON_ONCE(mm == current->mm);
    WARN_ON_ONCE(mm == current->active_mm);
    pgd_free(mm, mm->pgd);
    check_mm(mm);
    percpu_counter_destroy_many(mm->rss_stat, NR_MM_COUNTERS);
    put_user_ns(mm->user_ns);
    kmem_cache_free(mm_cachep, mm);
}

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
    mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU);
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    mm->write_protect_seq = 0;
    mmap_init_lock(mm);
    INIT_LIST_HEAD(&mm->mmlist);
    mm->map_count = 0;
    mm->locked_vm = 0;
    atomic64_set(&mm->pinned_vm, 0);
    atomic_long_set(&mm->pgtables_bytes, 0);
    atomic_set(&mm->tlb_flush_pending, 0);
    spin_lock_init(&mm->page_table_lock);
    spin_lock_init(&mm->arg_lock);
    cpumask_clear(mm_cpumask(mm));
    mm->owner = p;
    mm->exe_file = nullptr;

    if (current->mm) {
        unsigned long flags = current->mm->flags;
        // A denial of writable-and-executable memory marked as not
        // inherited stays with the parent.
        if (flags & (1UL << MMF_HAS_MDWE_NO_INHERIT))
            flags &= ~((1UL << MMF_HAS_MDWE) | (1UL << MMF_HAS_MDWE_NO_INHERIT));
        mm->flags = flags & MMF_INIT_MASK;
        mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
    } else {
        mm->flags = default_dump_filter;
        mm->def_flags = 0;
    }

    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd)
        goto fail_nopgd;
    atomic64_set(&mm->context.id, 0);
    if (percpu_counter_init_many(mm->rss_stat, 0, GFP_KERNEL_ACCOUNT, NR_MM_COUNTERS))
        goto fail_pcpu;
    mm->user_ns = get_user_ns(user_ns);
    return mm;

fail_pcpu:
    pgd_free(mm, mm->pgd);
fail_nopgd:
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
}

struct mm_struct *mm_alloc(void)
{
    auto *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    return mm_init(mm, current, current_user_ns());
}


static void __mmput(struct mm_struct *mm)
{
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        list_del(&mm->mmlist);
        spin_unlock(&mmlist_lock);
    }
    mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users))
        __mmput(mm);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    struct mm_struct *mm;

    task_lock(task);
    mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            mmget(mm);
    }
    task_unlock(task);
    return mm;
}

int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
    struct vm_area_struct *mpnt, *tmp;
    int retval = 0;
    unsigned long charge = 0;
    VMA_ITERATOR(vmi, mm, 0);
    VMA_ITERATOR(old_vmi, oldmm, 0);

    if (mmap_write_lock_killable(oldmm))
        return -EINTR;
    flush_cache_mm(oldmm);
    // Nobody else sees the child yet: this cannot deadlock.
    mmap_write_lock_nested(mm, 1);

    if (oldmm->exe_file) {
        if (deny_write_access(oldmm->exe_file))
            pr_warn_once("deny_write_access() failed in %s\n", "dup_mm_exe_file");
        mm->exe_file = get_file(oldmm->exe_file);
    }

    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;

    retval = mas_expected_entries(&vmi.mas, oldmm->map_count);
    if (retval)
        goto out;
    mt_clear_in_rcu(vmi.mas.tree);

    for_each_vma(old_vmi, mpnt) {
        struct file *file;

        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
            continue;
        }
        charge = 0;
        if (__fatal_signal_pending(current)) {
            retval = -EINTR;
            goto loop_out;
        }
        if (mpnt->vm_flags & VM_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (__vm_enough_memory(oldmm, (long)len, capable(CAP_SYS_ADMIN)))
                goto fail_nomem;
            charge = len;
        }
        tmp = vm_area_dup(mpnt);
        if (!tmp)
            goto fail_nomem;
        tmp->vm_mm = mm;
        if (tmp->vm_flags & VM_WIPEONFORK) {
            // The child gets empty memory here.
            tmp->anon_vma = nullptr;
        } else if (anon_vma_fork(tmp, mpnt)) {
            goto fail_nomem_anon_vma_fork;
        }
        vm_flags_clear(tmp, VM_LOCKED_MASK);
        file = tmp->vm_file;
        if (file) {
            struct address_space *mapping = file->f_mapping;
            get_file(file);
            i_mmap_lock_write(mapping);
            if (tmp->vm_flags & VM_SHARED)
                mapping_allow_writable(mapping);
            flush_dcache_mmap_lock(mapping);
            // Insert tmp (the child's) just after mpnt (the parent's).
            vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            flush_dcache_mmap_unlock(mapping);
            i_mmap_unlock_write(mapping);
        }

        if (vma_iter_store_gfp(&vmi, tmp, GFP_KERNEL)) {
            retval = -ENOMEM;
            if (file)
                unlink_file_vma(tmp);
            goto fail_nomem_vmi_store;
        }
        mm->map_count++;
        if (!(tmp->vm_flags & VM_WIPEONFORK))
            retval = copy_page_range(tmp, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            goto loop_out;
    }
    // A failed copy is torn down by the caller through mmput.
loop_out:
    vma_iter_free(&vmi);
    if (!retval)
        mt_set_in_rcu(vmi.mas.tree);
out:
    mmap_write_unlock(mm);
    flush_tlb_mm(oldmm);
    mmap_write_unlock(oldmm);
    return retval;

fail_nomem_vmi_store:
    if (tmp->vm_file)
        fput(tmp->vm_file);
    unlink_anon_vmas(tmp);
fail_nomem_anon_vma_fork:
    vm_area_free(tmp);
fail_nomem:
    retval = -ENOMEM;
    vm_unacct_memory((long)charge);
    goto loop_out;
}

// The caches of address spaces, areas and anon_vmas, and the commit
// counter: needed before the first user address space.
int __init mm_caches_init(void)
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                  nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
    anon_vma_init();
    mmap_init();
    return 0;
}
core_initcall(mm_caches_init);

// ---------------------------------------------------------------------------
// Fork, exit and exec.

// A copy of the parent's address space for a child being forked.
static struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
    auto *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk, oldmm->user_ns))
        return nullptr;

    int err = dup_mmap(mm, oldmm);
    if (err)
        goto free_pt;
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    return mm;

free_pt:
    // The partial copy is torn down like any address space.
    mm->owner = nullptr;
    mmput(mm);
    return nullptr;
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    struct mm_struct *oldmm = current->mm;

    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    // A kernel thread creating a task: no address space to share or copy.
    if (!oldmm)
        return 0;

    struct mm_struct *mm;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        mm = oldmm;
    } else {
        mm = dup_mm(tsk, current->mm);
        if (!mm)
            return -ENOMEM;
    }
    tsk->mm = mm;
    tsk->active_mm = mm;
    return 0;
}

int set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    struct file *old_exe_file = mm->exe_file;

    if (new_exe_file) {
        // The executable may not be written while it is mapped to run.
        if (deny_write_access(new_exe_file))
            return -EACCES;
        get_file(new_exe_file);
    }
    mm->exe_file = new_exe_file;
    if (old_exe_file) {
        allow_write_access(old_exe_file);
        fput(old_exe_file);
    }
    return 0;
}

int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    struct vm_area_struct *vma;
    struct file *old_exe_file;
    int ret = 0;

    // Forbid the swap while the current executable is still mapped.
    old_exe_file = get_mm_exe_file(mm);
    if (old_exe_file) {
        VMA_ITERATOR(vmi, mm, 0);
        mmap_read_lock(mm);
        for_each_vma(vmi, vma) {
            if (!vma->vm_file)
                continue;
            if (file_inode(vma->vm_file) == file_inode(old_exe_file)) {
                ret = -EBUSY;
                break;
            }
        }
        mmap_read_unlock(mm);
        fput(old_exe_file);
        if (ret)
            return ret;
    }

    ret = deny_write_access(new_exe_file);
    if (ret)
        return -EACCES;
    get_file(new_exe_file);

    mmap_write_lock(mm);
    old_exe_file = mm->exe_file;
    mm->exe_file = new_exe_file;
    mmap_write_unlock(mm);

    if (old_exe_file) {
        allow_write_access(old_exe_file);
        fput(old_exe_file);
    }
    return 0;
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
    struct file *exe_file;

    rcu_read_lock();
    exe_file = READ_ONCE(mm->exe_file);
    if (exe_file && !atomic_long_inc_not_zero(&exe_file->f_count))
        exe_file = nullptr;
    rcu_read_unlock();
    return exe_file;
}

struct file *get_task_exe_file(struct task_struct *task)
{
    struct file *exe_file = nullptr;

    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm && !(task->flags & PF_KTHREAD))
        exe_file = get_mm_exe_file(mm);
    task_unlock(task);
    return exe_file;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
    struct mm_struct *mm = get_task_mm(task);
    if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
        mmput(mm);
        mm = (struct mm_struct *)ERR_PTR(-EACCES);
    }
    return mm;
}

static void complete_vfork_done(struct task_struct *tsk)
{
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (likely(vfork)) {
        tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

static void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
    // Tell a thread library waiting on the thread's identifier word, unless
    // nobody else shares the memory to read it.
    if (tsk->clear_child_tid) {
        if (atomic_read(&mm->mm_users) > 1) {
            static const int zero = 0;
            if (!copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero)))
                do_futex_wake(tsk->clear_child_tid, 1);
        }
        tsk->clear_child_tid = nullptr;
    }
    // A vfork parent waits for the child to let go of the memory.
    if (tsk->vfork_done)
        complete_vfork_done(tsk);
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm) { mm_release(tsk, mm); }
void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm) { mm_release(tsk, mm); }

long sys_set_tid_address(int *tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}
