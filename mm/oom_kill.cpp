// The OOM killer: when reclaim cannot free memory, choose the process whose
// death frees the most (its badness), kill it and every process sharing its
// address space, let it use the memory reserves to exit, and have the
// "oom_reaper" thread unmap its private memory if it does not exit within
// two seconds.
#include <norix/oom.h>
#include <norix/mm.h>
#include <norix/mmu_gather.h>
#include <norix/mmap_lock.h>
#include <norix/swap.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/freezer.h>
#include <norix/kthread.h>
#include <norix/notifier.h>
#include <norix/mutex.h>
#include <norix/ratelimit.h>
#include <norix/rcupdate.h>
#include <norix/timer.h>
#include <norix/wait.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/init.h>
#include <norix/sysctl.h>
#include <norix/bug.h>
#include <norix/pid.h>
#include "vma_internal.h"

#define MMF_OOM_REAP_QUEUED 25
#define OOM_REAPER_DELAY (2 * HZ)
#define MAX_OOM_REAP_RETRIES 10
// Pages to KiB.
#define K(x) ((x) << (PAGE_SHIFT - 10))

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

DEFINE_MUTEX(oom_lock);
static bool oom_killer_disabled;
static atomic_t oom_victims = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

static struct task_struct *oom_reaper_th;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
static struct task_struct *oom_reaper_list;
static DEFINE_SPINLOCK(oom_reaper_lock);

static const char *const oom_constraint_text[] = {
    "CONSTRAINT_NONE",
    "CONSTRAINT_CPUSET",
    "CONSTRAINT_MEMORY_POLICY",
    "CONSTRAINT_MEMCG",
};

static inline bool is_memcg_oom(struct oom_control *oc) { return oc->memcg != nullptr; }
static inline bool is_sysrq_oom(struct oom_control *oc) { return oc->order == -1; }
static inline bool is_global_init(struct task_struct *p) { return p->tgid == 1; }

static inline unsigned long mm_pgtables_bytes(struct mm_struct *mm)
{
    return (unsigned long)atomic_long_read(&mm->pgtables_bytes);
}

static inline unsigned int task_uid_init_ns(struct task_struct *p)
{
    rcu_read_lock();
    unsigned int uid = from_kuid(&init_user_ns, task_uid(p));
    rcu_read_unlock();
    return uid;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
    struct task_struct *t;
    for_each_thread(p, t) {
        struct mm_struct *t_mm = READ_ONCE(t->mm);
        if (t_mm)
            return t_mm == mm;
    }
    return false;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
    struct task_struct *t;

    rcu_read_lock();
    for_each_thread(p, t) {
        task_lock(t);
        if (likely(t->mm)) {
            rcu_read_unlock();
            return t;
        }
        task_unlock(t);
    }
    rcu_read_unlock();
    return nullptr;
}

// The global init process and kernel threads are never killed.
static bool oom_unkillable_task(struct task_struct *p)
{
    if (is_global_init(p))
        return true;
    if (p->flags & PF_KTHREAD)
        return true;
    return false;
}

static bool in_vfork(struct task_struct *tsk)
{
    bool ret;
    rcu_read_lock();
    ret = tsk->vfork_done && tsk->real_parent && tsk->real_parent->mm == tsk->mm;
    rcu_read_unlock();
    return ret;
}

long oom_badness(struct task_struct *p, unsigned long totalpages)
{
    long points, adj;

    if (oom_unkillable_task(p))
        return LONG_MIN;
    p = find_lock_task_mm(p);
    if (!p)
        return LONG_MIN;

    adj = (long)p->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_SKIP, &p->mm->flags) || in_vfork(p)) {
        task_unlock(p);
        return LONG_MIN;
    }
    points = (long)(get_mm_rss(p->mm) + get_mm_counter(p->mm, MM_SWAPENTS) + mm_pgtables_bytes(p->mm) / PAGE_SIZE);
    task_unlock(p);

    adj *= (long)(totalpages / 1000);
    points += adj;
    return points;
}

// Victim marking and the reaper.

static void mark_oom_victim(struct task_struct *tsk)
{
    struct mm_struct *mm = tsk->mm;

    WARN_ON(oom_killer_disabled);
    if (test_and_set_bit(TIF_MEMDIE, &tsk->thread_info.flags))
        return;
    if (!cmpxchg(&tsk->signal->oom_mm, (struct mm_struct *)nullptr, mm))
        mmgrab(tsk->signal->oom_mm);
    __thaw_task(tsk);
    atomic_inc(&oom_victims);
}

void exit_oom_victim(void)
{
    clear_bit(TIF_MEMDIE, &current->thread_info.flags);
    if (!atomic_dec_return(&oom_victims))
        wake_up_all(&oom_victims_wait);
}

bool __oom_reap_task_mm(struct mm_struct *mm)
{
    struct vm_area_struct *vma;
    VMA_ITERATOR(vmi, mm, 0);

    // Readers of the address space may see reaped memory from now on.
    set_bit(MMF_UNSTABLE, &mm->flags);
    for_each_vma(vmi, vma) {
        if (vma->vm_flags & (VM_HUGETLB | VM_PFNMAP))
            continue;
        // Only private memory: shared pages are not freed by unmapping.
        if (vma_is_anonymous(vma) || !(vma->vm_flags & VM_SHARED)) {
            struct mmu_gather tlb;
            MA_STATE(mas, &mm->mm_mt, vma->vm_end, vma->vm_end);
            tlb_gather_mmu(&tlb, mm);
            unmap_vmas(&tlb, &mas, vma, vma->vm_start, vma->vm_end, vma->vm_end, false);
            tlb_finish_mmu(&tlb);
        }
    }
    return true;
}

static bool oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm)
{
    if (!mmap_read_trylock(mm))
        return false;
    // The exit path finished first.
    if (test_bit(MMF_OOM_SKIP, &mm->flags))
        goto out_unlock;
    __oom_reap_task_mm(mm);
    pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
            task_pid_nr(tsk), tsk->comm, K(get_mm_counter(mm, MM_ANONPAGES)), K(get_mm_counter(mm, MM_FILEPAGES)),
            K(get_mm_counter(mm, MM_SHMEMPAGES)));
out_unlock:
    mmap_read_unlock(mm);
    return true;
}

static void oom_reap_task(struct task_struct *tsk)
{
    int attempts = 0;
    struct mm_struct *mm = tsk->signal->oom_mm;

    while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk, mm))
        schedule_timeout_idle(HZ / 10);

    if (attempts > MAX_OOM_REAP_RETRIES && !test_bit(MMF_OOM_SKIP, &mm->flags)) {
        pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
        sched_show_task(tsk);
    }
    tsk->oom_reaper_list = nullptr;
    // The next OOM may choose another victim.
    set_bit(MMF_OOM_SKIP, &mm->flags);
    put_task_struct(tsk);
}

static int oom_reaper(void *unused)
{
    set_freezable();
    while (true) {
        struct task_struct *tsk = nullptr;

        wait_event_interruptible(oom_reaper_wait, oom_reaper_list != nullptr);
        spin_lock_irq(&oom_reaper_lock);
        if (oom_reaper_list != nullptr) {
            tsk = oom_reaper_list;
            oom_reaper_list = tsk->oom_reaper_list;
        }
        spin_unlock_irq(&oom_reaper_lock);
        if (tsk)
            oom_reap_task(tsk);
    }
    return 0;
}

static void wake_oom_reaper(struct timer_list *timer)
{
    struct task_struct *tsk = container_of(timer, struct task_struct, oom_reaper_timer);
    struct mm_struct *mm = tsk->signal->oom_mm;
    unsigned long flags;

    // The victim exited by itself meanwhile.
    if (test_bit(MMF_OOM_SKIP, &mm->flags)) {
        put_task_struct(tsk);
        return;
    }
    spin_lock_irqsave(&oom_reaper_lock, flags);
    tsk->oom_reaper_list = oom_reaper_list;
    oom_reaper_list = tsk;
    spin_unlock_irqrestore(&oom_reaper_lock, flags);
    wake_up(&oom_reaper_wait);
}

static void queue_oom_reaper(struct task_struct *tsk)
{
    if (test_and_set_bit(MMF_OOM_REAP_QUEUED, &tsk->signal->oom_mm->flags))
        return;
    get_task_struct(tsk);
    timer_setup(&tsk->oom_reaper_timer, wake_oom_reaper, 0);
    tsk->oom_reaper_timer.expires = jiffies + OOM_REAPER_DELAY;
    add_timer(&tsk->oom_reaper_timer);
}

// Will the task free its memory soon anyway?

static inline bool __task_will_free_mem(struct task_struct *task)
{
    struct signal_struct *sig = task->signal;

    if (sig->core_state)
        return false;
    if (sig->flags & SIGNAL_GROUP_EXIT)
        return true;
    if (thread_group_empty(task) && (task->flags & PF_EXITING))
        return true;
    return false;
}

static bool task_will_free_mem(struct task_struct *task)
{
    struct mm_struct *mm = task->mm;
    struct task_struct *p;
    bool ret = true;

    if (!mm)
        return false;
    if (!__task_will_free_mem(task))
        return false;
    if (test_bit(MMF_OOM_SKIP, &mm->flags))
        return false;
    if (atomic_read(&mm->mm_users) <= 1)
        return true;

    rcu_read_lock();
    for_each_process(p) {
        if (!process_shares_mm(p, mm))
            continue;
        if (same_thread_group(task, p))
            continue;
        ret = __task_will_free_mem(p);
        if (!ret)
            break;
    }
    rcu_read_unlock();
    return ret;
}

// The report.

static void dump_tasks(struct oom_control *oc)
{
    struct task_struct *p;

    pr_info("Tasks state (memory values in pages):\n");
    pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
    rcu_read_lock();
    for_each_process(p) {
        if (oom_unkillable_task(p))
            continue;
        struct task_struct *task = find_lock_task_mm(p);
        if (!task)
            continue;
        pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", task->pid, task_uid_init_ns(task),
                task->tgid, task->mm->total_vm, get_mm_rss(task->mm), (long)mm_pgtables_bytes(task->mm),
                get_mm_counter(task->mm, MM_SWAPENTS), task->signal->oom_score_adj, task->comm);
        task_unlock(task);
    }
    rcu_read_unlock();
}

static void dump_oom_summary(struct oom_control *oc, struct task_struct *victim)
{
    pr_info("oom-kill:constraint=%s,nodemask=%s,task=%s,pid=%d,uid=%d\n", oom_constraint_text[oc->constraint],
            "(null)", victim->comm, victim->pid, task_uid_init_ns(victim));
}

static void dump_header(struct oom_control *oc, struct task_struct *p)
{
    pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm,
            oc->gfp_mask, &oc->gfp_mask, oc->order, current->signal->oom_score_adj);
    dump_stack();
    pr_warn("Mem-Info: free:%lu file:%lu anon:%lu shmem:%lu\n", global_zone_page_state(NR_FREE_PAGES),
            global_node_page_state(NR_FILE_PAGES),
            global_node_page_state(NR_ACTIVE_ANON) + global_node_page_state(NR_INACTIVE_ANON),
            global_node_page_state(NR_SHMEM));
    if (sysctl_oom_dump_tasks)
        dump_tasks(oc);
    if (p)
        dump_oom_summary(oc, p);
}

// Killing.

static void __oom_kill_process(struct task_struct *victim, const char *message)
{
    struct task_struct *p;
    struct mm_struct *mm;
    bool can_oom_reap = true;

    p = find_lock_task_mm(victim);
    if (!p) {
        pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message,
                task_pid_nr(victim), victim->comm);
        put_task_struct(victim);
        return;
    } else if (victim != p) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }

    mm = victim->mm;
    mmgrab(mm);
    count_vm_event(OOM_KILL);

    // Kill first, then give the reserves: a task that is not yet dying
    // must not use them.
    do_send_sig_info(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
    mark_oom_victim(victim);
    pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, UID:%u "
           "pgtables:%lukB oom_score_adj:%hd\n",
           message, task_pid_nr(victim), victim->comm, K(mm->total_vm), K(get_mm_counter(mm, MM_ANONPAGES)),
           K(get_mm_counter(mm, MM_FILEPAGES)), K(get_mm_counter(mm, MM_SHMEMPAGES)), task_uid_init_ns(victim),
           mm_pgtables_bytes(mm) >> 10, victim->signal->oom_score_adj);
    task_unlock(victim);

    // Every other process sharing the address space dies too; they get no
    // reserves.
    rcu_read_lock();
    for_each_process(p) {
        if (!process_shares_mm(p, mm))
            continue;
        if (same_thread_group(p, victim))
            continue;
        if (is_global_init(p)) {
            can_oom_reap = false;
            set_bit(MMF_OOM_SKIP, &mm->flags);
            pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim), victim->comm,
                    task_pid_nr(p), p->comm);
            continue;
        }
        if (p->flags & PF_KTHREAD)
            continue;
        do_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_TGID);
    }
    rcu_read_unlock();

    if (can_oom_reap)
        queue_oom_reaper(victim);
    mmdrop(mm);
    put_task_struct(victim);
}

static void oom_kill_process(struct oom_control *oc, const char *message)
{
    struct task_struct *victim = oc->chosen;
    static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

    task_lock(victim);
    if (task_will_free_mem(victim)) {
        mark_oom_victim(victim);
        queue_oom_reaper(victim);
        task_unlock(victim);
        put_task_struct(victim);
        return;
    }
    task_unlock(victim);

    if (__ratelimit(&oom_rs))
        dump_header(oc, victim);
    __oom_kill_process(victim, message);
}

// Victim selection.

static int oom_evaluate_task(struct task_struct *task, void *arg)
{
    struct oom_control *oc = (struct oom_control *)arg;
    long points;

    if (oom_unkillable_task(task))
        goto next;

    // A victim is on its way out: wait for it instead of killing more,
    // unless its memory is already gone.
    if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
        if (test_bit(MMF_OOM_SKIP, &task->signal->oom_mm->flags))
            goto next;
        goto abort;
    }
    if (task->signal->oom_flag_origin) {
        points = LONG_MAX;
        goto select;
    }
    points = oom_badness(task, oc->totalpages);
    if (points == LONG_MIN || points < oc->chosen_points)
        goto next;
select:
    if (oc->chosen)
        put_task_struct(oc->chosen);
    get_task_struct(task);
    oc->chosen = task;
    oc->chosen_points = points;
next:
    return 0;
abort:
    if (oc->chosen)
        put_task_struct(oc->chosen);
    oc->chosen = (struct task_struct *)-1UL;
    return 1;
}

static void select_bad_process(struct oom_control *oc)
{
    struct task_struct *p;

    oc->chosen_points = LONG_MIN;
    rcu_read_lock();
    for_each_process(p)
        if (oom_evaluate_task(p, oc))
            break;
    rcu_read_unlock();
}

static void check_panic_on_oom(struct oom_control *oc)
{
    if (likely(!sysctl_panic_on_oom))
        return;
    if (sysctl_panic_on_oom != 2 && oc->constraint != CONSTRAINT_NONE)
        return;
    if (is_sysrq_oom(oc))
        return;
    dump_header(oc, nullptr);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

bool out_of_memory(struct oom_control *oc)
{
    unsigned long freed = 0;

    if (oom_killer_disabled)
        return false;
    if (!is_memcg_oom(oc)) {
        blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
        if (freed > 0 && !is_sysrq_oom(oc))
            return true;
    }

    // The current task is dying anyway: let it have the reserves.
    if (task_will_free_mem(current)) {
        mark_oom_victim(current);
        queue_oom_reaper(current);
        return true;
    }

    // Without __GFP_FS reclaim could not do much; killing would be
    // premature.
    if (!(oc->gfp_mask & __GFP_FS) && !is_memcg_oom(oc))
        return true;

    oc->constraint = CONSTRAINT_NONE;
    oc->totalpages = totalram_pages() + (unsigned long)total_swap_pages;
    oc->nodemask = nullptr;
    check_panic_on_oom(oc);

    if (!is_memcg_oom(oc) && sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oc->chosen = current;
        oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
        return true;
    }

    select_bad_process(oc);
    if (!oc->chosen) {
        dump_header(oc, nullptr);
        pr_warn("Out of memory and no killable processes...\n");
        if (!is_sysrq_oom(oc) && !is_memcg_oom(oc))
            panic("System is deadlocked on memory\n");
    }
    if (oc->chosen && oc->chosen != (struct task_struct *)-1UL)
        oom_kill_process(oc, !is_memcg_oom(oc) ? "Out of memory" : "Memory cgroup out of memory");
    return !!oc->chosen;
}

void pagefault_out_of_memory(void)
{
    static DEFINE_RATELIMIT_STATE(pfoom_rs, 5 * HZ, 10);

    if (fatal_signal_pending(current))
        return;
    if (__ratelimit(&pfoom_rs))
        pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

int register_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&oom_notify_list, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

bool oom_killer_disable(long timeout)
{
    if (mutex_lock_killable(&oom_lock))
        return false;
    oom_killer_disabled = true;
    mutex_unlock(&oom_lock);

    long ret = wait_event_interruptible_timeout(oom_victims_wait, !atomic_read(&oom_victims), timeout);
    if (ret <= 0) {
        oom_killer_enable();
        return false;
    }
    pr_info("OOM killer disabled.\n");
    return true;
}

void oom_killer_enable(void)
{
    oom_killer_disabled = false;
    pr_info("OOM killer enabled.\n");
}

static const struct ctl_table vm_oom_kill_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_TWO},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

static int __init oom_init(void)
{
    register_sysctl_init("vm", vm_oom_kill_table);
    oom_reaper_th = kthread_run(oom_reaper, nullptr, "oom_reaper");
    return 0;
}
subsys_initcall(oom_init);
