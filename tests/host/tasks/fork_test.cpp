// copy_process and the task's memory: flag rules, the process limit, every
// failure undone
// (task, stack, identifier and the shared records' counts), the kernel
// stack cache, the thread limit, walking the process tree, and releasing a
// task that has not exited (kept, with a warning).
#include "support.h"

#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/kthread.h>
#include <norix/memblock.h>
#include <norix/slab.h>
#include <norix/cpumask.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int nothing(void *) { return 0; }

// Everything a build takes from shared state, to compare before and after.
struct Snapshot {
    long allocs = host_live_allocs();
    long stacks = host_live_stacks();
    long stack_kb = host_kernel_stack_kb();
    unsigned cred = refcount_read(&init_cred.usage);
    unsigned ns = refcount_read(&init_nsproxy.count);
    int files = atomic_read(&init_files.count);
    int fs = init_fs.users;
    int threads = nr_threads;
    unsigned pids = init_pid_ns.pid_allocated;
    struct list_head *children_next = init_task.children.next;
    bool operator==(const Snapshot &) const = default;
};

void PrintTo(const Snapshot &s, std::ostream *os)
{
    *os << "allocs " << s.allocs << " stacks " << s.stacks << " stack_kb " << s.stack_kb << " cred " << s.cred
        << " ns " << s.ns << " files " << s.files << " fs " << s.fs << " threads " << s.threads << " pids "
        << std::hex << s.pids << std::dec;
}

struct Fork : ::testing::Test {
    void SetUp() override
    {
        host_start_init();
        host_current_task = &init_task;
        knobs = {};
        // The first builds fill the allocators' caches (identifier nodes).
        static bool warm;
        if (!warm) {
            warm = true;
            for (int i = 0; i < 4; i++)
                finish(build(0));
        }
    }
    void TearDown() override
    {
        knobs = {};
        host_fail_alloc_after(-1);
        host_current_task = nullptr;
    }
    struct task_struct *build(u64 flags, bool kthread = true)
    {
        struct kernel_clone_args args = {};
        args.flags = flags;
        args.exit_signal = SIGCHLD;
        args.fn = nothing;
        args.name = "child-with-a-long-name";
        args.kthread = kthread;
        return copy_process(nullptr, 0, NUMA_NO_NODE, &args);
    }
    // What a finished kernel thread's exit and the scheduler's last switch do.
    void finish(struct task_struct *p)
    {
        struct task_struct *saved = host_current_task;
        host_current_task = p;
        exit_files(p);
        exit_fs(p);
        exit_task_namespaces(p);
        host_current_task = saved;
        p->exit_state = EXIT_DEAD;
        exit_task_stack_account(p);
        release_task(p);
        WRITE_ONCE(p->__state, TASK_DEAD);
        put_task_stack(p);
        put_task_struct_rcu_user(p);
    }
    Snapshot settled()
    {
        host_rcu_flush();
        return Snapshot{};
    }
};

TEST_F(Fork, FlagRulesRefuseBeforeAllocating)
{
    const u64 bad[] = {
        CLONE_NEWNS | CLONE_FS,
        CLONE_NEWUSER | CLONE_FS,
        CLONE_THREAD | CLONE_VM,
        CLONE_SIGHAND,
        CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID,
        CLONE_PIDFD | CLONE_DETACHED,
        CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM,
    };
    Snapshot before = settled();
    for (u64 flags : bad)
        EXPECT_EQ(PTR_ERR(build(flags)), -EINVAL) << std::hex << flags;
    EXPECT_EQ(settled(), before);

    // A namespace's init may not make siblings.
    init_signals.flags |= SIGNAL_UNKILLABLE;
    EXPECT_EQ(PTR_ERR(build(CLONE_PARENT)), -EINVAL);
    init_signals.flags &= ~SIGNAL_UNKILLABLE;

    // A pending signal makes the caller retry after handling it.
    init_task.thread_info.flags |= 1UL << TIF_SIGPENDING;
    EXPECT_EQ(PTR_ERR(build(CLONE_FS)), -ERESTARTNOINTR);
    init_task.thread_info.flags &= ~(1UL << TIF_SIGPENDING);
    EXPECT_EQ(settled(), before);
}

// At the process limit an unprivileged fork fails with nothing left over,
// the user's count included; a privileged one goes ahead, and its release
// gives the count back.
TEST_F(Fork, ProcessLimitRefusesUnprivilegedForkWithoutLeaks)
{
    Snapshot before = settled();
    long nproc = host_nproc_count();
    knobs.nproc_over_limit = true;
    knobs.privileged = false;
    EXPECT_EQ(PTR_ERR(build(0)), -EAGAIN);
    EXPECT_EQ(settled(), before);
    EXPECT_EQ(host_nproc_count(), nproc);

    knobs.privileged = true;
    struct task_struct *p = build(0);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(host_nproc_count(), nproc + 1);
    finish(p);
    EXPECT_EQ(settled(), before);
    EXPECT_EQ(host_nproc_count(), nproc);
}

TEST_F(Fork, KernelThreadIsLinkedAndReleasedCompletely)
{
    Snapshot before = settled();
    unsigned long forks = total_forks;
    struct task_struct *p = build(CLONE_FS | CLONE_FILES | CLONE_VM | CLONE_UNTRACED);
    ASSERT_FALSE(IS_ERR(p));

    EXPECT_STREQ(p->comm, "child-with-a-lo");
    EXPECT_TRUE(p->flags & PF_KTHREAD);
    EXPECT_TRUE(p->flags & PF_FORKNOEXEC);
    EXPECT_EQ(p->__state, (unsigned)TASK_NEW);
    EXPECT_GT(p->pid, 0);
    EXPECT_EQ(p->tgid, p->pid);
    EXPECT_EQ(p->group_leader, p);
    EXPECT_EQ(p->real_parent, &init_task);
    EXPECT_EQ(p->exit_signal, SIGCHLD);
    EXPECT_EQ(find_task_by_pid_ns(p->pid, &init_pid_ns), p);
    EXPECT_EQ(init_task.children.prev, &p->sibling);
    EXPECT_EQ(init_task.tasks.prev, &p->tasks);
    EXPECT_EQ(*end_of_stack(p), STACK_END_MAGIC);
    EXPECT_EQ((uintptr_t)p->stack % (2 * THREAD_SIZE), 0u);
    EXPECT_NE(p->sighand, init_task.sighand) << "a new handler table without CLONE_SIGHAND";
    EXPECT_NE(p->signal, init_task.signal);
    EXPECT_EQ(p->signal->rlim[RLIMIT_NPROC].rlim_cur, 512u);
    EXPECT_EQ(p->fs, &init_fs);
    EXPECT_EQ(p->files, &init_files);
    EXPECT_EQ(init_fs.users, before.fs + 1);
    EXPECT_EQ(nr_threads, before.threads + 1);
    EXPECT_EQ(total_forks, forks + 1);
    EXPECT_EQ(host_kernel_stack_kb(), before.stack_kb + 8);

    finish(p);
    Snapshot after = settled();
    // The freed stack waits in the per-CPU cache.
    EXPECT_EQ(after.stacks, host_live_stacks());
    after.stacks = before.stacks;
    EXPECT_EQ(after, before);
}

TEST_F(Fork, ChildGetsItsOwnUserAffinityMask)
{
    Snapshot before = settled();
    auto *mask = static_cast<struct cpumask *>(kmalloc(sizeof(struct cpumask), GFP_KERNEL));
    ASSERT_NE(mask, nullptr);
    cpumask_clear(mask);
    cpumask_set_cpu(1, mask);
    init_task.user_cpus_ptr = mask;

    struct task_struct *p = build(CLONE_FS | CLONE_FILES | CLONE_VM | CLONE_UNTRACED);
    ASSERT_FALSE(IS_ERR(p));
    // A shared pointer would be freed twice: once by whichever task sets its
    // affinity next, once more by the other.
    ASSERT_NE(p->user_cpus_ptr, mask);
    ASSERT_NE(p->user_cpus_ptr, nullptr);
    EXPECT_TRUE(cpumask_equal(p->user_cpus_ptr, mask));
    finish(p);

    init_task.user_cpus_ptr = nullptr;
    kfree(mask);
    EXPECT_EQ(settled(), before);
}

TEST_F(Fork, EveryFailureUndoesWhatWasDone)
{
    Snapshot before = settled();
    int failures = 0;
    // Each allocation of a build fails in turn, until one goes through.
    for (long n = 0;; n++) {
        host_fail_alloc_after(n);
        struct task_struct *p = build(CLONE_FS);
        host_fail_alloc_after(-1);
        if (!IS_ERR(p)) {
            finish(p);
            break;
        }
        int err = PTR_ERR(p);
        EXPECT_TRUE(err == -ENOMEM || err == -EAGAIN) << err;
        failures++;
        Snapshot after = settled();
        after.stacks = before.stacks = host_live_stacks();
        EXPECT_EQ(after, before) << "allocation " << n;
    }
    EXPECT_GE(failures, 5);

    // The neighbours' failures and the limits.
    struct {
        int HostKnobs::*knob;
        bool *flag;
        int expect;
    } cases[] = {
        // First: a failed build gives its stack to the cache.
        { nullptr, &knobs.fail_stacks, -ENOMEM },
        { &HostKnobs::fail_copy_creds, nullptr, -EPERM },
        { &HostKnobs::fail_copy_namespaces, nullptr, -EPERM },
        { &HostKnobs::fail_copy_thread, nullptr, -EPERM },
    };
    // With the stack cache emptied, a fresh stack must be allocated.
    struct task_struct *drain[2] = { build(0), build(0) };
    before = settled();
    for (auto &c : cases) {
        knobs = {};
        if (c.knob)
            knobs.*c.knob = -EPERM;
        else
            *c.flag = true;
        EXPECT_EQ(PTR_ERR(build(0)), c.expect);
        knobs = {};
        Snapshot after = settled();
        after.stacks = before.stacks = host_live_stacks();
        EXPECT_EQ(after, before);
    }

    for (auto *p : drain)
        finish(p);
    before = settled();

    int saved = max_threads;
    max_threads = nr_threads;
    EXPECT_EQ(PTR_ERR(build(0)), -EAGAIN);
    max_threads = saved;

    // An exec under way in a task sharing the file-system context.
    init_fs.in_exec = 1;
    EXPECT_EQ(PTR_ERR(build(CLONE_FS)), -EAGAIN);
    init_fs.in_exec = 0;

    // The namespace stopped admitting processes while we built.
    disable_pid_allocation(&init_pid_ns);
    EXPECT_EQ(PTR_ERR(build(0)), -ENOMEM);
    init_pid_ns.pid_allocated |= PIDNS_ADDING;

    Snapshot after = settled();
    after.stacks = before.stacks = host_live_stacks();
    EXPECT_EQ(after, before);
}

TEST_F(Fork, StacksAreCachedTwoPerCpuAndZeroedOnReuse)
{
    // Empty the cache by taking its stacks.
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < 3; i++)
        tasks.push_back(build(0));
    for (auto *p : tasks)
        finish(p);
    host_rcu_flush();
    long live = host_live_stacks();

    // Two of three freed stacks were kept, the third freed after a grace
    // period; the kept ones come back, cleared.
    tasks.clear();
    long allocs = host_stack_allocs();
    for (int i = 0; i < 3; i++) {
        struct task_struct *p = build(0);
        ASSERT_FALSE(IS_ERR(p));
        tasks.push_back(p);
    }
    EXPECT_EQ(host_stack_allocs(), allocs + 1);
    for (auto *p : tasks) {
        auto *words = static_cast<unsigned long *>(p->stack);
        words[100] = 0xdeadbeef;
    }
    for (auto *p : tasks)
        finish(p);
    EXPECT_EQ(host_live_stacks(), live + 1) << "the third is freed only after a grace period";
    host_rcu_flush();
    EXPECT_EQ(host_live_stacks(), live);

    struct task_struct *p = build(0);
    EXPECT_EQ(static_cast<unsigned long *>(p->stack)[100], 0u);
    EXPECT_EQ(*end_of_stack(p), STACK_END_MAGIC);
    finish(p);
    host_rcu_flush();
}

TEST_F(Fork, ReleasingATaskThatHasNotExitedKeepsIt)
{
    struct task_struct *p = build(0);
    ASSERT_FALSE(IS_ERR(p));
    unsigned long warns = host_warn_count();
    put_task_struct(p); // the last usage reference, while it still lives
    EXPECT_EQ(host_warn_count(), warns + 1);
    host_rcu_flush();
    // Still valid memory (the sanitizer would catch a read of freed memory).
    EXPECT_STREQ(p->comm, "child-with-a-lo");
    EXPECT_EQ(find_task_by_pid_ns(p->pid, &init_pid_ns), p);

    // Its real end frees it.
    refcount_set(&p->usage, 1);
    finish(p);
    host_rcu_flush();
    EXPECT_EQ(host_warn_count(), warns + 1);
}

TEST_F(Fork, IdleTaskIsCountedButNotLinked)
{
    Snapshot before = settled();
    unsigned long forks = total_forks;
    struct task_struct *idle = fork_idle(1);
    ASSERT_FALSE(IS_ERR(idle));
    EXPECT_EQ(idle->pid, 0);
    EXPECT_EQ(total_forks, forks + 1);
    EXPECT_EQ(nr_threads, before.threads);
    EXPECT_EQ(init_task.children.next, before.children_next);
    EXPECT_EQ(task_pid(idle), &init_struct_pid);
    EXPECT_EQ(idle->signal->pids[PIDTYPE_SID], &init_struct_pid);
    EXPECT_TRUE(hlist_unhashed(&idle->pid_links[PIDTYPE_PID]));
    finish(idle);
    EXPECT_EQ(settled(), before);
}

TEST_F(Fork, BootLimits)
{
    // 64 MiB of RAM: one thread per 64 KiB, half of them per user.
    EXPECT_EQ(max_threads, 1024);
    EXPECT_EQ(init_signals.rlim[RLIMIT_NPROC].rlim_max, 512u);
    EXPECT_EQ(init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur, 512u);
}

int visit(struct task_struct *p, void *data)
{
    auto *seen = static_cast<std::vector<std::string> *>(data);
    seen->push_back(p->comm);
    return 1;
}

TEST_F(Fork, WalkVisitsEveryDescendantDepthFirst)
{
    auto make = [&](struct task_struct *parent, const char *name) {
        host_current_task = parent;
        struct kernel_clone_args args = {};
        args.fn = nothing;
        args.name = name;
        args.kthread = 1;
        struct task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
        host_current_task = &init_task;
        return p;
    };
    struct task_struct *top = make(&init_task, "top");
    struct task_struct *a = make(top, "a");
    struct task_struct *a1 = make(a, "a1");
    struct task_struct *b = make(top, "b");
    struct task_struct *a2 = make(a, "a2");
    struct task_struct *b1 = make(b, "b1");

    std::vector<std::string> seen;
    EXPECT_EQ(walk_process_tree(top, visit, &seen), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{ "a", "a1", "a2", "b", "b1" }));

    for (auto *p : { b1, a2, b, a1, a, top })
        finish(p);
    host_rcu_flush();
}

} // namespace
