// The point of no return of an exec and what follows it: the process becomes
// single-threaded, gets the new address space, private descriptor and
// signal tables, new credentials and name; the stack gets its final place
// and permissions. Also the dumpability of an address space and the task's
// command name.
#include <norix/binfmts.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/mm.h>
#include <norix/mmap_lock.h>
#include <norix/mmu_gather.h>
#include <norix/irqflags.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/fdtable.h>
#include <norix/namei.h>
#include <norix/personality.h>
#include <norix/user_namespace.h>
#include <norix/mnt_idmapping.h>
#include <norix/rculist.h>
#include "../mm/vma_internal.h"

int suid_dumpable = 0;

void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void release_task(struct task_struct *p);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void __cleanup_sighand(struct sighand_struct *sighand);
extern struct kmem_cache *sighand_cachep;
int unshare_fd(unsigned long unshare_flags, unsigned int max_fds, struct files_struct **new_fdp);
int bprm_creds_for_exec_file(struct norix_binprm *bprm);
char *file_path(struct file *file, char *buf, int buflen);

// ---- Dumpability and the command name ----

void set_dumpable(struct mm_struct *mm, int value)
{
    if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
        return;
    unsigned long old = READ_ONCE(mm->flags);
    unsigned long want;
    do {
        want = (old & ~((1UL << MMF_DUMPABLE_BITS) - 1)) | (unsigned long)value;
    } while (!try_cmpxchg(&mm->flags, &old, want));
}

int get_dumpable(struct mm_struct *mm) { return (int)(READ_ONCE(mm->flags) & ((1UL << MMF_DUMPABLE_BITS) - 1)); }

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
    task_lock(tsk);
    strscpy_pad(buf, tsk->comm, buf_size);
    task_unlock(tsk);
    return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
    task_lock(tsk);
    strscpy_pad(tsk->comm, from, sizeof(tsk->comm));
    task_unlock(tsk);
}

// The path of the task's executable in buf, or NULL when it has none or
// its path cannot be built.
const char *task_exe_path(struct task_struct *tsk, char *buf, int len)
{
    struct file *exe = get_task_exe_file(tsk);
    if (!exe)
        return nullptr;
    char *path = file_path(exe, buf, len);
    fput(exe);
    return IS_ERR(path) ? nullptr : path;
}

void would_dump(struct norix_binprm *bprm, struct file *file)
{
    struct inode *inode = file_inode(file);
    struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
    if (inode_permission(idmap, inode, MAY_READ) < 0) {
        bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
        // Only a namespace privileged over the file's owner may trace or
        // dump what runs it.
        struct user_namespace *user_ns = bprm->mm->user_ns, *old = user_ns;
        while (user_ns != &init_user_ns &&
               !(kuid_has_mapping(user_ns, inode->i_uid) && kgid_has_mapping(user_ns, inode->i_gid)))
            user_ns = user_ns->parent;
        if (old != user_ns) {
            bprm->mm->user_ns = get_user_ns(user_ns);
            put_user_ns(old);
        }
    }
}

void set_binfmt(struct norix_binfmt *new_fmt) { current->mm->binfmt = new_fmt; }

// ---- Becoming the only thread ----

static int de_thread(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    spinlock_t *lock = &tsk->sighand->siglock;

    if (thread_group_empty(tsk))
        goto no_thread_group;

    spin_lock_irq(lock);
    if (signal_group_exit(sig)) {
        // Another exec or a group exit got here first.
        spin_unlock_irq(lock);
        return -EAGAIN;
    }
    sig->group_exec_task = tsk;
    sig->notify_count = zap_other_threads(tsk);
    if (!thread_group_leader(tsk))
        sig->notify_count--;
    while (sig->notify_count) {
        __set_current_state(TASK_KILLABLE);
        spin_unlock_irq(lock);
        schedule();
        if (__fatal_signal_pending(tsk))
            goto killed;
        spin_lock_irq(lock);
    }
    spin_unlock_irq(lock);

    // A thread other than the leader takes the leader's place: its PID,
    // start time and position in the tree, once the leader is a zombie.
    if (!thread_group_leader(tsk)) {
        struct task_struct *leader = tsk->group_leader;
        for (;;) {
            spin_lock_irq(&tasklist_lock);
            sig->notify_count = -1;
            if (likely(leader->exit_state))
                break;
            __set_current_state(TASK_KILLABLE);
            spin_unlock_irq(&tasklist_lock);
            schedule();
            if (__fatal_signal_pending(tsk))
                goto killed;
        }
        tsk->start_time = leader->start_time;
        tsk->start_boottime = leader->start_boottime;
        exchange_tids(tsk, leader);
        transfer_pid(leader, tsk, PIDTYPE_TGID);
        transfer_pid(leader, tsk, PIDTYPE_PGID);
        transfer_pid(leader, tsk, PIDTYPE_SID);
        // Walkers of the task list under RCU see one of the two.
        tsk->tasks.next = leader->tasks.next;
        tsk->tasks.prev = leader->tasks.prev;
        rcu_assign_pointer(tsk->tasks.prev->next, &tsk->tasks);
        tsk->tasks.next->prev = &tsk->tasks;
        list_replace_init(&leader->sibling, &tsk->sibling);
        tsk->group_leader = tsk;
        leader->group_leader = tsk;
        tsk->exit_signal = SIGCHLD;
        leader->exit_signal = -1;
        leader->exit_state = EXIT_DEAD;
        if (unlikely(leader->ptrace))
            __wake_up_parent(leader, leader->parent);
        spin_unlock_irq(&tasklist_lock);
        release_task(leader);
    }
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
no_thread_group:
    tsk->exit_signal = SIGCHLD;
    return 0;

killed:
    spin_lock_irq(&tasklist_lock);
    sig->group_exec_task = nullptr;
    sig->notify_count = 0;
    spin_unlock_irq(&tasklist_lock);
    return -EAGAIN;
}

static int unshare_sighand(struct task_struct *me)
{
    struct sighand_struct *oldsighand = me->sighand;
    if (refcount_read(&oldsighand->count) == 1)
        return 0;
    auto *newsighand = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!newsighand)
        return -ENOMEM;
    refcount_set(&newsighand->count, 1);
    spin_lock_init(&newsighand->siglock);

    spin_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    rcu_assign_pointer(me->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    spin_unlock_irq(&tasklist_lock);
    __cleanup_sighand(oldsighand);
    return 0;
}

static int unshare_files(void)
{
    struct task_struct *task = current;
    struct files_struct *old = task->files, *copy = nullptr;
    int error = unshare_fd(CLONE_FILES, ~0U, &copy);
    if (error || !copy)
        return error;
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    put_files_struct(old);
    return 0;
}

// Installs the new address space; takes the exec-update lock for writing,
// which the caller keeps until setup_new_exec.
static int exec_mmap(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    struct mm_struct *old_mm = tsk->mm;

    if (old_mm)
        exec_mm_release(tsk, old_mm);
    int ret = down_write_killable(&tsk->signal->exec_update_lock);
    if (ret)
        return ret;
    if (old_mm) {
        // A core dump of this process may be collecting its threads.
        ret = mmap_read_lock_killable(old_mm);
        if (ret) {
            up_write(&tsk->signal->exec_update_lock);
            return ret;
        }
    }

    task_lock(tsk);
    struct mm_struct *active_mm = tsk->active_mm;
    local_irq_disable();
    tsk->active_mm = mm;
    tsk->mm = mm;
    cpumask_clear(mm_cpumask(mm));
    switch_mm_irqs_off(active_mm, mm, tsk);
    local_irq_enable();
    task_unlock(tsk);

    if (old_mm) {
        mmap_read_unlock(old_mm);
        unsigned long hiwater = get_mm_rss(old_mm);
        if (hiwater < old_mm->hiwater_rss)
            hiwater = old_mm->hiwater_rss;
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
        mmput(old_mm);
        return 0;
    }
    // A kernel thread exec'ing lets go of the space it borrowed.
    if (active_mm)
        mmdrop(active_mm);
    return 0;
}

int begin_new_exec(struct norix_binprm *bprm)
{
    struct task_struct *me = current;
    int retval = bprm_creds_for_exec_file(bprm);
    if (retval)
        return retval;

    // From here on the old image cannot be resumed.
    bprm->point_of_no_return = 1;

    retval = de_thread(me);
    if (retval)
        goto out;
    retval = unshare_files();
    if (retval)
        goto out;
    retval = set_mm_exe_file(bprm->mm, bprm->file);
    if (retval)
        goto out;

    would_dump(bprm, bprm->file);
    if (bprm->have_execfd)
        would_dump(bprm, bprm->executable);

    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm->mm);
    if (retval)
        goto out;
    bprm->mm = nullptr;

    // No per-process timers exist to tear down; queued interval-timer
    // signals go.
    flush_itimer_signals();

    retval = unshare_sighand(me);
    if (retval)
        goto out_unlock;

    me->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_NOFREEZE | PF_NO_SETAFFINITY);
    flush_thread();
    me->personality &= ~bprm->per_clear;

    // Before dumpability changes: whoever inspects the process must never
    // see the descriptors that were to be closed.
    do_close_on_exec(me->files);

    if (bprm->secureexec) {
        me->pdeath_signal = 0;
        if (bprm->rlim_stack.rlim_cur > 8388608UL)
            bprm->rlim_stack.rlim_cur = 8388608UL;
    }
    me->sas_ss_sp = me->sas_ss_size = 0;

    if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP || !uid_eq(current_euid(), current_uid()) ||
        !gid_eq(current_egid(), current_gid()))
        set_dumpable(me->mm, suid_dumpable);
    else
        set_dumpable(me->mm, SUID_DUMP_USER);

    {
        const char *slash = strrchr(bprm->filename, '/');
        __set_task_comm(me, slash ? slash + 1 : bprm->filename, true);
    }
    WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
    flush_signal_handlers(me, 0);

    retval = set_cred_ucounts(bprm->cred);
    if (retval < 0)
        goto out_unlock;
    commit_creds(bprm->cred);
    bprm->cred = nullptr;

    if (bprm->have_execfd) {
        retval = get_unused_fd_flags(0);
        if (retval < 0)
            goto out_unlock;
        fd_install(retval, bprm->executable);
        bprm->executable = nullptr;
        bprm->execfd = retval;
    }
    return 0;

out_unlock:
    up_write(&me->signal->exec_update_lock);
out:
    return retval;
}

void setup_new_exec(struct norix_binprm *bprm)
{
    struct task_struct *me = current;
    arch_pick_mmap_layout(me->mm, &bprm->rlim_stack);
    me->mm->task_size = TASK_SIZE;
    up_write(&me->signal->exec_update_lock);
    mutex_unlock(&me->signal->cred_guard_mutex);
}

void finalize_exec(struct norix_binprm *bprm)
{
    task_lock(current->group_leader);
    current->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
    task_unlock(current->group_leader);
}

// ---- The final stack ----

// Moves the stack area and its page tables down by shift.
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
    unsigned long length = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    VMA_ITERATOR(vmi, mm, new_start);

    BUG_ON(new_start > new_end);
    if (vma != vma_next(&vmi))
        return -EFAULT;
    vma_iter_prev_range(&vmi);
    if (vma_expand(&vmi, vma, new_start, old_end, vma->vm_pgoff, nullptr))
        return -ENOMEM;
    if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
        return -ENOMEM;

    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, mm);
    struct vm_area_struct *next = vma_next(&vmi);
    unsigned long ceiling = next ? next->vm_start : 0;
    if (new_end > old_start)
        free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
    else
        free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
    tlb_finish_mmu(&tlb);

    vma_prev(&vmi);
    return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

int setup_arg_pages(struct norix_binprm *bprm, unsigned long stack_top, int executable_stack)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = bprm->vma;
    struct vm_area_struct *prev = nullptr;
    int ret;

    stack_top = PAGE_ALIGN(stack_top);
    if (unlikely(stack_top < mmap_min_addr) || unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
        return -ENOMEM;

    unsigned long stack_shift = vma->vm_end - stack_top;
    bprm->p -= stack_shift;
    mm->arg_start = bprm->p;
    if (bprm->loader)
        bprm->loader -= stack_shift;
    bprm->exec -= stack_shift;

    if (mmap_write_lock_killable(mm))
        return -EINTR;

    unsigned long vm_flags = VM_STACK_FLAGS;
    if (unlikely(executable_stack == EXSTACK_ENABLE_X))
        vm_flags |= VM_EXEC;
    else if (executable_stack == EXSTACK_DEFAULT && (current->personality & READ_IMPLIES_EXEC))
        vm_flags |= VM_EXEC;
    vm_flags |= mm->def_flags;
    vm_flags |= VM_SEQ_READ | VM_RAND_READ;

    {
        VMA_ITERATOR(vmi, mm, vma->vm_start);
        struct mmu_gather tlb;
        tlb_gather_mmu(&tlb, mm);
        ret = mprotect_fixup(&vmi, &tlb, vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
        tlb_finish_mmu(&tlb);
    }
    if (ret)
        goto out_unlock;
    BUG_ON(prev != vma);

    if (unlikely(vm_flags & VM_EXEC))
        pr_warn_once("process '%pD4' started with executable stack\n", bprm->file);

    if (stack_shift) {
        ret = shift_arg_pages(vma, stack_shift);
        if (ret)
            goto out_unlock;
    }
    vm_flags_clear(vma, VM_SEQ_READ | VM_RAND_READ);

    {
        unsigned long stack_size = vma->vm_end - vma->vm_start;
        unsigned long stack_expand = 131072UL;
        unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
        unsigned long stack_base;
        if (stack_size + stack_expand > rlim_stack)
            stack_base = vma->vm_end - rlim_stack;
        else
            stack_base = vma->vm_start - stack_expand;
        mm->start_stack = bprm->p;
        ret = expand_stack_locked(vma, stack_base);
        if (ret)
            ret = -EFAULT;
    }
out_unlock:
    mmap_write_unlock(mm);
    return ret;
}
