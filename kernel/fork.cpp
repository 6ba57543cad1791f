// Creating tasks: the task structure and its kernel stack, the copy of the
// calling task that copy_process builds from a clone request (sharing or
// copying each resource as the flags say, undoing exactly what was done
// when a step fails), the in-kernel creators, and the release of a dead
// task's memory.
#include <norix/iocontext.h>
#include <norix/tty.h>
#include <norix/highmem.h>
#include <norix/sched/task.h>
#include <norix/sched/attr.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/signal.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/kthread.h>
#include <norix/rculist.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/mm.h>
#include <norix/mmzone.h>
#include <norix/vmstat.h>
#include <norix/percpu.h>
#include <norix/random.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <norix/memblock.h>
#include <norix/kstrtox.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/rcutree.h>
#include <norix/completion.h>
#include <norix/uaccess.h>
#include <norix/ptrace.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>

#ifndef THREAD_ALIGN
#define THREAD_ALIGN (2 * THREAD_SIZE)
#endif

// Bounds of max_threads: at least enough to boot, at most what a futex
// word can name.
#define MIN_THREADS 20
#define MAX_THREADS 0x3fffffff

int max_threads;
int nr_threads; // tasks with an identifier; changed under tasklist_lock
unsigned long total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);
DEFINE_SPINLOCK(tasklist_lock);
// The core-dump filter of address spaces made without a parent's.
unsigned long default_dump_filter = 0xcc;

static struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;

int nr_processes(void)
{
    int total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return total;
}

// ---- Kernel stacks ----

// Freed stacks are kept per CPU, two of them, so that an exit followed by
// a fork does not go back to the vmalloc allocator.
#define NR_CACHED_STACKS 2
struct cached_stacks {
    struct vm_struct *slot[NR_CACHED_STACKS];
};
static DEFINE_PER_CPU(struct cached_stacks, cached_stacks);

// A stack that found the cache full: its own first bytes carry it through
// the grace period before it is freed.
struct vm_stack {
    struct callback_head rcu;
    struct vm_struct *stack_vm_area;
};

static bool try_release_thread_stack_to_cache(struct vm_struct *vm)
{
    struct vm_struct **slots = this_cpu_ptr(&cached_stacks)->slot;
    for (int i = 0; i < NR_CACHED_STACKS; i++) {
        struct vm_struct *expected = nullptr;
        if (__atomic_compare_exchange_n(&slots[i], &expected, vm, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

static void thread_stack_free_rcu(struct callback_head *rh)
{
    struct vm_stack *vm_stack = container_of(rh, struct vm_stack, rcu);
    struct vm_struct *vm = vm_stack->stack_vm_area;

    if (try_release_thread_stack_to_cache(vm))
        return;
    vfree(vm->addr);
}

static void thread_stack_delayed_free(struct task_struct *tsk)
{
    auto *vm_stack = static_cast<struct vm_stack *>(tsk->stack);
    vm_stack->stack_vm_area = tsk->stack_vm_area;
    call_rcu(&vm_stack->rcu, thread_stack_free_rcu);
}

static void account_kernel_stack(struct task_struct *tsk, int account)
{
    mod_node_page_state(NODE_DATA(0), NR_KERNEL_STACK_KB, account * (THREAD_SIZE / 1024));
}

static int alloc_thread_stack_node(struct task_struct *tsk, int node)
{
    struct vm_struct **slots = this_cpu_ptr(&cached_stacks)->slot;

    for (int i = 0; i < NR_CACHED_STACKS; i++) {
        struct vm_struct *s = __atomic_exchange_n(&slots[i], nullptr, __ATOMIC_ACQ_REL);
        if (!s)
            continue;
        // A recycled stack must not show what its last owner left.
        memset(s->addr, 0, THREAD_SIZE);
        tsk->stack_vm_area = s;
        tsk->stack = s->addr;
        return 0;
    }

    void *stack = __vmalloc_node_range(THREAD_SIZE, THREAD_ALIGN, VMALLOC_START, VMALLOC_END,
                                       GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL_PROT, 0, node,
                                       __builtin_return_address(0));
    if (!stack)
        return -ENOMEM;
    tsk->stack_vm_area = find_vm_area(stack);
    tsk->stack = stack;
    return 0;
}

static void free_thread_stack(struct task_struct *tsk)
{
    if (!try_release_thread_stack_to_cache(tsk->stack_vm_area))
        thread_stack_delayed_free(tsk);
    tsk->stack = nullptr;
    tsk->stack_vm_area = nullptr;
}

void exit_task_stack_account(struct task_struct *tsk) { account_kernel_stack(tsk, -1); }

void put_task_stack(struct task_struct *tsk)
{
    if (!refcount_dec_and_test(&tsk->stack_refcount))
        return;
    // A task that is not dead may still run on it: leak it rather.
    if (WARN_ON(READ_ONCE(tsk->__state) != TASK_DEAD))
        return;
    free_thread_stack(tsk);
}

// ---- Task structures ----

void free_task(struct task_struct *tsk)
{
    WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
    release_user_cpus_ptr(tsk);
    if (tsk->flags & PF_KTHREAD)
        free_kthread_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}

static void __delayed_free_task(struct callback_head *rhp)
{
    free_task(container_of(rhp, struct task_struct, rcu));
}

static void free_signal_struct(struct signal_struct *sig)
{
    // An OOM victim's address space was kept for the killer's checks.
    if (sig->oom_mm)
        mmdrop(sig->oom_mm);
    kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(struct signal_struct *sig)
{
    if (refcount_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

void __put_task_struct(struct task_struct *tsk)
{
    WARN_ON(refcount_read(&tsk->usage));
    // Freeing a task that has not exited, or the running one, would leave
    // it running on freed memory: report it and keep the task.
    if (WARN_ON(!tsk->exit_state) || WARN_ON(tsk == current))
        return;

    exit_creds(tsk);
    put_signal_struct(tsk->signal);
    free_task(tsk);
}

void __put_task_struct_rcu_cb(struct callback_head *rhp)
{
    __put_task_struct(container_of(rhp, struct task_struct, rcu));
}

struct task_struct *get_task_struct(struct task_struct *t)
{
    refcount_inc(&t->usage);
    return t;
}

void put_task_struct(struct task_struct *t)
{
    if (refcount_dec_and_test(&t->usage))
        __put_task_struct(t);
}

static void delayed_put_task_struct(struct callback_head *rhp)
{
    put_task_struct(container_of(rhp, struct task_struct, rcu));
}

void put_task_struct_rcu_user(struct task_struct *task)
{
    if (refcount_dec_and_test(&task->rcu_users))
        call_rcu(&task->rcu, delayed_put_task_struct);
}

struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
    if (node == NUMA_NO_NODE)
        node = tsk_fork_get_node(orig);
    auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node));
    if (!tsk)
        return nullptr;

    memcpy(static_cast<void *>(tsk), orig, sizeof(*tsk));

    // The copied user affinity mask is the parent's own allocation: the
    // child gets its own copy, or both would free one mask.
    if (dup_user_cpus_ptr(tsk, orig, node)) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    if (alloc_thread_stack_node(tsk, node)) {
        release_user_cpus_ptr(tsk);
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    refcount_set(&tsk->stack_refcount, 1);
    account_kernel_stack(tsk, 1);

    clear_tsk_need_resched(tsk);
    set_task_stack_end_magic(tsk);
    tsk->stack_canary = get_random_u32();

    // A task limited to its own mask keeps pointing at its own copy.
    if (orig->cpus_ptr == &orig->cpus_mask)
        tsk->cpus_ptr = &tsk->cpus_mask;

    // The initial usage reference belongs to rcu_users.
    refcount_set(&tsk->rcu_users, 2);
    refcount_set(&tsk->usage, 1);
    tsk->worker_private = nullptr;
    kmap_local_fork(tsk);
    rcu_copy_process(tsk);
    return tsk;
}

// ---- Shared or copied resources ----

static int copy_files(unsigned long clone_flags, struct task_struct *tsk, int no_files)
{
    struct files_struct *oldf = current->files;

    if (no_files || !oldf) {
        tsk->files = nullptr;
        return 0;
    }
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        return 0;
    }
    int error = 0;
    struct files_struct *newf = dup_fd(oldf, ~0u, &error);
    if (!newf)
        return error;
    tsk->files = newf;
    return 0;
}

static int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
    struct fs_struct *fs = current->fs;

    if (clone_flags & CLONE_FS) {
        // An exec under way in another user of the record changes it.
        spin_lock(&fs->lock);
        if (fs->in_exec) {
            spin_unlock(&fs->lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->lock);
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

static void sighand_ctor(void *data)
{
    auto *sighand = static_cast<struct sighand_struct *>(data);
    spin_lock_init(&sighand->siglock);
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        refcount_inc(&current->sighand->count);
        return 0;
    }
    auto *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sighand = sig;
    if (!sig)
        return -ENOMEM;
    refcount_set(&sig->count, 1);
    spin_lock_irq(&current->sighand->siglock);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
    if (refcount_dec_and_test(&sighand->count))
        kmem_cache_free(sighand_cachep, sighand);
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;

    auto *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;

    sig->nr_threads = 1;
    sig->quick_threads = 1;
    atomic_set(&sig->live, 1);
    refcount_set(&sig->sigcnt, 1);
    INIT_LIST_HEAD(&sig->thread_head);
    list_add(&tsk->thread_node, &sig->thread_head);
    init_sigpending(&sig->shared_pending);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    mutex_init(&sig->cred_guard_mutex);
    init_rwsem(&sig->exec_update_lock);

    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    return 0;
}

static void init_task_pid_links(struct task_struct *task)
{
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_NODE(&task->pid_links[type]);
}

static void init_task_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    if (type == PIDTYPE_PID)
        task->thread_pid = pid;
    else
        task->signal->pids[type] = pid;
}

static inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }

// Clone-flag combinations that make no sense, checked before anything is
// allocated.
static int check_clone_flags(u64 clone_flags)
{
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return -EINVAL;
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return -EINVAL;
    // Threads share handlers; shared handlers need a shared address space.
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return -EINVAL;
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return -EINVAL;
    // A namespace's init may not create siblings.
    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
        return -EINVAL;
    if (clone_flags & CLONE_THREAD) {
        if (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))
            return -EINVAL;
        if (task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
            return -EINVAL;
    }
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_DETACHED | CLONE_THREAD)))
        return -EINVAL;
    return 0;
}

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
    int retval;
    struct task_struct *p;
    const u64 clone_flags = (u32)args->flags;

    retval = check_clone_flags(clone_flags);
    if (retval)
        return (struct task_struct *)ERR_PTR(retval);
    // A pidfd is a file: it can be returned once files exist.
    if (clone_flags & CLONE_PIDFD)
        return (struct task_struct *)ERR_PTR(-EINVAL);

    // A fork never completes across a pending signal: the call is restarted
    // once the signal is handled.
    if (READ_ONCE(current->thread_info.flags) & (1UL << TIF_SIGPENDING))
        return (struct task_struct *)ERR_PTR(-ERESTARTNOINTR);

    p = dup_task_struct(current, node);
    if (!p)
        return (struct task_struct *)ERR_PTR(-ENOMEM);

    p->flags &= ~PF_KTHREAD;
    if (args->kthread)
        p->flags |= PF_KTHREAD;
    if (args->user_worker)
        p->flags |= PF_USER_WORKER;
    if (args->io_thread)
        p->flags |= PF_IO_WORKER;
    if (args->name)
        strscpy_pad(p->comm, args->name, sizeof(p->comm));

    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;

    raw_spin_lock_init(&p->pi_lock);

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    if (is_rlimit_overlimit(task_ucounts(p), UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC))) {
        if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
            goto bad_fork_cleanup_count;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    // Unlocked: the limit is approximate under concurrent forks.
    retval = -EAGAIN;
    if (READ_ONCE(nr_threads) >= max_threads)
        goto bad_fork_cleanup_count;

    p->flags &= ~(PF_IDLE | PF_WQ_WORKER | PF_SUPERPRIV | PF_NO_SETAFFINITY);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    init_sigpending(&p->pending);
    p->jobctl = 0;
    p->ptrace = 0;
    p->last_siginfo = nullptr;
    p->ptracer_cred = nullptr;
    INIT_LIST_HEAD(&p->ptraced);
    INIT_LIST_HEAD(&p->ptrace_entry);
    p->task_works = nullptr;
    p->splice_pipe = nullptr;
    p->bio_list = nullptr;
    p->plug = nullptr;
    p->pdeath_signal = 0;
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->utime = p->stime = p->gtime = 0;
    p->nvcsw = p->nivcsw = 0;
    p->min_flt = p->maj_flt = 0;
    p->ioac = {};
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
    p->dirty_paused_when = 0;
    INIT_LIST_HEAD(&p->sibling);
    INIT_LIST_HEAD(&p->thread_group);
    INIT_LIST_HEAD(&p->thread_node);
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    p->exit_state = 0;

    if (args->kthread) {
        if (!set_kthread_struct(p))
            goto bad_fork_cleanup_count;
    }

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_policy;

    retval = copy_files(clone_flags, p, args->no_files);
    if (retval)
        goto bad_fork_cleanup_policy;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = __copy_io(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = copy_thread(p, args);
    if (retval)
        goto bad_fork_cleanup_io;

    if (pid != &init_struct_pid) {
        pid = alloc_pid(p->nsproxy->pid_ns_for_children, args->set_tid, args->set_tid_size);
        if (IS_ERR(pid)) {
            retval = PTR_ERR(pid);
            goto bad_fork_cleanup_thread;
        }
    }

    // A new process sharing the memory but not the stack gets no
    // alternate signal stack; a vfork child keeps the parent's.
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
        p->sas_ss_flags = SS_DISABLE;
    }

    // No system-call tracing carries over.
    __atomic_fetch_and(&p->thread_info.flags, ~(1UL << 20), __ATOMIC_RELAXED);

    p->pid = pid_nr(pid);
    if (clone_flags & CLONE_THREAD) {
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->group_leader = p;
        p->tgid = p->pid;
    }

    p->start_time = ktime_get_ns();
    p->start_boottime = ktime_get_boottime_ns();

    spin_lock_irq(&tasklist_lock);

    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
        p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
        p->exit_signal = args->exit_signal;
    }

    spin_lock(&current->sighand->siglock);

    // A fatal signal came in meanwhile: the caller dies, so does the child.
    if (fatal_signal_pending(current)) {
        retval = -EINTR;
        goto bad_fork_cancel_cgroup;
    }

    // The namespace may have lost its init meanwhile.
    if (unlikely(!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING))) {
        retval = -ENOMEM;
        goto bad_fork_cancel_cgroup;
    }

    init_task_pid_links(p);
    if (likely(p->pid)) {
        p->parent = p->real_parent;
        // A traced parent passes its tracer on when asked to.
        if (unlikely((clone_flags & CLONE_PTRACE) || trace) && current->ptrace) {
            p->ptrace = current->ptrace;
            __ptrace_link(p, current->parent, current->ptracer_cred);
            // A seizing tracer gets a trap stop, not a visible SIGSTOP.
            if (p->ptrace & PT_SEIZED)
                task_set_jobctl_pending(p, JOBCTL_TRAP_STOP);
            else
                sigaddset(&p->pending.signal, SIGSTOP);
        }
        init_task_pid(p, PIDTYPE_PID, pid);
        if (thread_group_leader(p)) {
            init_task_pid(p, PIDTYPE_TGID, pid);
            init_task_pid(p, PIDTYPE_PGID, current->signal->pids[PIDTYPE_PGID]);
            init_task_pid(p, PIDTYPE_SID, current->signal->pids[PIDTYPE_SID]);
            p->signal->tty = tty_kref_get(current->signal->tty);
            if (is_child_reaper(pid)) {
                ns_of_pid(pid)->child_reaper = p;
                p->signal->flags |= SIGNAL_UNKILLABLE;
            }
            p->signal->has_child_subreaper =
                p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_TGID);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            __this_cpu_inc(process_counts);
        } else {
            current->signal->nr_threads++;
            current->signal->quick_threads++;
            atomic_inc(&current->signal->live);
            refcount_inc(&current->signal->sigcnt);
            task_join_group_stop(p);
            list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_threads++;
    }
    total_forks++;
    spin_unlock(&current->sighand->siglock);
    spin_unlock_irq(&tasklist_lock);

    sched_post_fork(p);
    return p;

bad_fork_cancel_cgroup:
    spin_unlock(&current->sighand->siglock);
    spin_unlock_irq(&tasklist_lock);
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_thread:
    exit_thread(p);
bad_fork_cleanup_io:
    if (p->io_context)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        mmput(p->mm);
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup_policy:
bad_fork_cleanup_count:
    dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);
    exit_creds(p);
bad_fork_free:
    WRITE_ONCE(p->__state, TASK_DEAD);
    exit_task_stack_account(p);
    put_task_stack(p);
    call_rcu(&p->rcu, __delayed_free_task);
    return (struct task_struct *)ERR_PTR(retval);
}

static inline void init_idle_pids(struct task_struct *idle)
{
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
        INIT_HLIST_NODE(&idle->pid_links[type]);
        init_task_pid(idle, (enum pid_type)type, &init_struct_pid);
    }
}

static int idle_dummy(void *dummy) { return 0; }

struct task_struct *fork_idle(int cpu)
{
    struct kernel_clone_args args = {};
    args.flags = CLONE_VM;
    args.fn = idle_dummy;
    args.fn_arg = nullptr;
    args.kthread = 1;
    args.idle = 1;

    struct task_struct *task = copy_process(&init_struct_pid, 0, NUMA_NO_NODE, &args);
    if (!IS_ERR(task)) {
        init_idle_pids(task);
        init_idle(task, cpu);
    }
    return task;
}

struct task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
    struct kernel_clone_args args = {};
    args.flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_IO | CLONE_VM | CLONE_UNTRACED;
    args.exit_signal = 0;
    args.fn = fn;
    args.fn_arg = arg;
    args.io_thread = 1;
    args.user_worker = 1;
    return copy_process(nullptr, 0, node, &args);
}

// The vfork parent sleeps until the child lets go of the memory; a fatal
// signal ends the wait, and the child must then not touch our stack.
static int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
    int killed = wait_for_completion_killable(vfork);
    if (killed) {
        task_lock(child);
        child->vfork_done = nullptr;
        task_unlock(child);
    }
    put_task_struct(child);
    return killed;
}

pid_t kernel_clone(struct kernel_clone_args *args)
{
    u64 clone_flags = args->flags;
    struct completion vfork;

    // Legacy clone passes one pointer for both; it cannot mean both.
    if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_PARENT_SETTID) && args->pidfd == args->parent_tid)
        return -EINVAL;

    // Which event the caller's tracer hears of, if it asked.
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if (args->exit_signal != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (likely(!ptrace_event_enabled(current, trace)))
            trace = 0;
    }

    struct task_struct *p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
    if (IS_ERR(p))
        return PTR_ERR(p);

    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    pid_t nr = pid_vnr(pid);

    if (clone_flags & CLONE_PARENT_SETTID)
        put_user(nr, args->parent_tid);

    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }

    wake_up_new_task(p);

    if (unlikely(trace))
        ptrace_event_pid(trace, pid);

    if (clone_flags & CLONE_VFORK) {
        if (!wait_for_vfork_done(p, &vfork))
            ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
    }
    put_pid(pid);
    return nr;
}

long sys_fork(void)
{
    struct kernel_clone_args args = {};
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

long sys_vfork(void)
{
    struct kernel_clone_args args = {};
    args.flags = CLONE_VFORK | CLONE_VM;
    args.exit_signal = SIGCHLD;
    return kernel_clone(&args);
}

// The ARM order: flags, new stack, parent_tid, tls, child_tid.
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr)
{
    struct kernel_clone_args args = {};
    args.flags = (u32)clone_flags & ~CSIGNAL;
    args.pidfd = parent_tidptr;
    args.child_tid = child_tidptr;
    args.parent_tid = parent_tidptr;
    args.exit_signal = (u32)clone_flags & CSIGNAL;
    args.stack = newsp;
    args.tls = tls;
    return kernel_clone(&args);
}

// clone3's user structure: every field 64 bits.
struct clone_args {
    u64 flags;
    u64 pidfd;
    u64 child_tid;
    u64 parent_tid;
    u64 exit_signal;
    u64 stack;
    u64 stack_size;
    u64 tls;
    u64 set_tid;
    u64 set_tid_size;
    u64 cgroup;
};
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER2 88
#define MAX_PID_NS_LEVEL 32
#define CLONE3_STACK_TOP 0xbf000000ULL

static int copy_clone_args_from_user(struct kernel_clone_args *kargs, pid_t *kset_tid, const struct clone_args *uargs,
                                     size_t usize)
{
    struct clone_args args = {};

    if (unlikely(usize > PAGE_SIZE))
        return -E2BIG;
    if (unlikely(usize < CLONE_ARGS_SIZE_VER0))
        return -EINVAL;
    // A newer structure is accepted only when what this kernel does not
    // know is zero.
    for (size_t off = CLONE_ARGS_SIZE_VER2; off < usize; off++) {
        unsigned char c;
        if (get_user(c, (const unsigned char *)uargs + off))
            return -EFAULT;
        if (c)
            return -E2BIG;
    }
    if (copy_from_user(&args, uargs, usize < sizeof(args) ? usize : sizeof(args)))
        return -EFAULT;

    if (unlikely(args.set_tid_size > MAX_PID_NS_LEVEL))
        return -EINVAL;
    if (unlikely(!args.set_tid && args.set_tid_size > 0))
        return -EINVAL;
    if (unlikely(args.set_tid && args.set_tid_size == 0))
        return -EINVAL;
    if (unlikely(args.exit_signal > _NSIG))
        return -EINVAL;
    if ((args.flags & CLONE_INTO_CGROUP) && (args.cgroup > 0x7fffffffULL || usize < CLONE_ARGS_SIZE_VER2))
        return -EINVAL;

    kargs->flags = args.flags;
    kargs->pidfd = (int *)(unsigned long)args.pidfd;
    kargs->child_tid = (int *)(unsigned long)args.child_tid;
    kargs->parent_tid = (int *)(unsigned long)args.parent_tid;
    kargs->exit_signal = (int)args.exit_signal;
    kargs->stack = (unsigned long)args.stack;
    kargs->stack_size = (unsigned long)args.stack_size;
    kargs->tls = (unsigned long)args.tls;
    kargs->set_tid_size = args.set_tid_size;
    kargs->cgroup = (int)args.cgroup;

    if (args.set_tid) {
        if (copy_from_user(kset_tid, (const void *)(unsigned long)args.set_tid,
                           args.set_tid_size * sizeof(pid_t)))
            return -EFAULT;
        kargs->set_tid = kset_tid;
    }
    return 0;
}

static bool clone3_stack_valid(struct kernel_clone_args *kargs)
{
    if (kargs->stack == 0)
        return kargs->stack_size == 0;
    if (kargs->stack_size == 0 || kargs->stack_size > CLONE3_STACK_TOP ||
        kargs->stack > CLONE3_STACK_TOP - kargs->stack_size)
        return false;
    kargs->stack += kargs->stack_size; // the stack grows down
    return true;
}

static bool clone3_args_valid(struct kernel_clone_args *kargs)
{
    // Nothing above CLONE_INTO_CGROUP exists.
    if (kargs->flags & ~(CLONE_INTO_CGROUP | (CLONE_INTO_CGROUP - 1)))
        return false;
    if (kargs->flags & (CLONE_DETACHED | (CSIGNAL & ~CLONE_NEWTIME)))
        return false;
    if ((kargs->flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) == (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
        return false;
    if ((kargs->flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
        return false;
    return clone3_stack_valid(kargs);
}

long sys_clone3(const struct clone_args *uargs, size_t size)
{
    struct kernel_clone_args kargs = {};
    pid_t set_tid[MAX_PID_NS_LEVEL];

    int err = copy_clone_args_from_user(&kargs, set_tid, uargs, size);
    if (err)
        return err;
    if (!clone3_args_valid(&kargs))
        return -EINVAL;
    return kernel_clone(&kargs);
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
    struct kernel_clone_args args = {};
    args.flags = ((u32)flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL;
    args.exit_signal = (u32)flags & CSIGNAL;
    args.fn = fn;
    args.fn_arg = arg;
    args.name = name;
    args.kthread = 1;
    return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    struct kernel_clone_args args = {};
    args.flags = ((u32)flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL;
    args.exit_signal = (u32)flags & CSIGNAL;
    args.fn = fn;
    args.fn_arg = arg;
    return kernel_clone(&args);
}

int walk_process_tree(struct task_struct *top, int (*visitor)(struct task_struct *, void *), void *data)
{
    struct task_struct *leader, *parent, *child;
    // Walked by list node: the heads are not inside tasks.
    struct list_head *thread, *sibling;
    int res = 0;

    spin_lock(&tasklist_lock);
    leader = top = top->group_leader;
down:
    for (thread = leader->signal->thread_head.next; thread != &leader->signal->thread_head; thread = thread->next) {
        parent = list_entry(thread, struct task_struct, thread_node);
        for (sibling = parent->children.next; sibling != &parent->children; sibling = sibling->next) {
            child = list_entry(sibling, struct task_struct, sibling);
            res = visitor(child, data);
            if (res) {
                if (res < 0)
                    goto out;
                leader = child;
                goto down;
            }
        up:;
        }
    }
    if (leader != top) {
        child = leader;
        parent = child->real_parent;
        leader = parent->group_leader;
        thread = &parent->thread_node;
        sibling = &child->sibling;
        goto up;
    }
out:
    spin_unlock(&tasklist_lock);
    return res;
}

// ---- Boot set-up ----

static void set_max_threads(unsigned int max_threads_suggested)
{
    u64 threads = (u64)totalram_pages() * PAGE_SIZE / ((u64)THREAD_SIZE * 8);
    if (threads > max_threads_suggested)
        threads = max_threads_suggested;
    max_threads = clamp_t(u64, threads, MIN_THREADS, MAX_THREADS);
}

void __init fork_init(void)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 64,
                                           SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    set_max_threads(MAX_THREADS);

    init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
    init_task.signal->rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];

    // The initial user namespace's object limits: without them no
    // namespace of any kind could be charged to it.
    for (int i = 0; i < UCOUNT_COUNTS; i++)
        init_user_ns.ucount_max[i] = max_threads / 2;
    for (int i = 0; i < UCOUNT_RLIMIT_COUNTS; i++)
        init_user_ns.rlimit_max[i] = 0x7fffffff;
}

void __init proc_caches_init(void)
{
    const unsigned int flags = SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT;
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       flags | SLAB_TYPESAFE_BY_RCU, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0, flags, nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0, flags, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, flags, nullptr);
    nsproxy_cache_init();
}

static int __init coredump_filter_setup(char *s)
{
    unsigned long val;
    if (!kstrtoul(s, 0, &val))
        default_dump_filter = (val << 2) & 0x7fc;
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);
