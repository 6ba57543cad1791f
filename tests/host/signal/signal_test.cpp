// Signal generation: what is queued where, the stop and continue rules,
// which thread is woken, group exit, siginfo layouts and wait statuses.
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/slab.h>
#include <norix/uaccess.h>
#include <norix/errno.h>
#include <host/layer.h>

#include <gtest/gtest.h>

struct pid_namespace init_pid_ns;

// Thread-group ids come from the test's tasks; everybody is in the initial
// PID namespace.
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    return type == PIDTYPE_TGID ? task->tgid : task->pid;
}
struct task_struct *find_task_by_vpid(pid_t nr) { return nullptr; }
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return &init_pid_ns; }

namespace {

struct SigEnv : ::testing::Environment {
    void SetUp() override { signals_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new SigEnv);

// A thread group of n threads with a shared handler table; the test runs
// as a separate sender task.
class Signals : public ::testing::Test {
protected:
    struct sighand_struct sighand {};
    struct signal_struct signal {};
    struct task_struct threads[3] {};
    struct task_struct sender {};
    int nthreads = 1;

    void make_group(int n, pid_t tgid = 200)
    {
        nthreads = n;
        refcount_set(&sighand.count, 1);
        spin_lock_init(&sighand.siglock);
        INIT_LIST_HEAD(&signal.thread_head);
        init_sigpending(&signal.shared_pending);
        signal.rlim[RLIMIT_SIGPENDING] = { 1000, 1000 };
        for (int i = 0; i < n; i++) {
            struct task_struct *t = &threads[i];
            t->sighand = &sighand;
            t->signal = &signal;
            t->tgid = tgid;
            t->pid = tgid + i;
            t->real_cred = t->cred = &init_cred;
            init_sigpending(&t->pending);
            t->__state = TASK_INTERRUPTIBLE;
            list_add_tail(&t->thread_node, &signal.thread_head);
        }
        signal.curr_target = &threads[0];
    }
    void SetUp() override
    {
        sender.pid = sender.tgid = 300;
        sender.real_cred = sender.cred = &init_cred;
        host_current_task = &sender;
        make_group(1);
    }
    void TearDown() override
    {
        for (int i = 0; i < nthreads; i++)
            flush_sigqueue(&threads[i].pending);
        flush_sigqueue(&signal.shared_pending);
        host_current_task = nullptr;
    }
    int send(int sig, kernel_siginfo_t *info, enum pid_type type, struct task_struct *t = nullptr)
    {
        t = t ? t : &threads[0];
        spin_lock_irq(&sighand.siglock);
        int ret = send_signal_locked(sig, info, t, type);
        spin_unlock_irq(&sighand.siglock);
        return ret;
    }
    void set_handler(int sig, __sighandler_t h) { sighand.action[sig - 1].sa.sa_handler = h; }
    static int queued(const struct sigpending &p, int sig)
    {
        int n = 0;
        struct sigqueue *q;
        list_for_each_entry(q, &p.list, list) n += q->info.si_signo == sig;
        return n;
    }
    bool sigpending_flag(int i) { return test_bit(TIF_SIGPENDING, &threads[i].thread_info.flags); }
};

__sighandler_t handler() { return (__sighandler_t)0x1000; }

TEST_F(Signals, ClassicCoalesceRealTimeQueues)
{
    set_handler(SIGUSR1, handler());
    set_handler(SIGRTMIN, handler());
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(queued(signal.shared_pending, SIGUSR1), 1);
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGUSR1));

    kernel_siginfo_t info = {};
    info.si_signo = SIGRTMIN;
    info.si_code = SI_QUEUE;
    info.si_int = 1;
    EXPECT_EQ(send(SIGRTMIN, &info, PIDTYPE_PID), 0);
    info.si_int = 2;
    EXPECT_EQ(send(SIGRTMIN, &info, PIDTYPE_PID), 0);
    EXPECT_EQ(queued(threads[0].pending, SIGRTMIN), 2);
    auto *first = list_first_entry(&threads[0].pending.list, struct sigqueue, list);
    EXPECT_EQ(first->info.si_int, 1);
    EXPECT_TRUE(sigpending_flag(0));

    // The no-info marker records the sender; the privileged one the kernel.
    struct sigqueue *q = list_first_entry(&signal.shared_pending.list, struct sigqueue, list);
    EXPECT_EQ(q->info.si_code, SI_USER);
    EXPECT_EQ(q->info.si_pid, 300);
    set_handler(SIGUSR2, handler());
    EXPECT_EQ(send(SIGUSR2, SEND_SIG_PRIV, PIDTYPE_PID), 0);
    q = list_last_entry(&threads[0].pending.list, struct sigqueue, list);
    EXPECT_EQ(q->info.si_code, SI_KERNEL);
}

TEST_F(Signals, PendingLimitLosesInfoOrFailsRealTime)
{
    signal.rlim[RLIMIT_SIGPENDING] = { 0, 0 };
    set_handler(SIGRTMIN + 1, handler());
    // kill(2)-style sending still records the signal, without information.
    EXPECT_EQ(send(SIGRTMIN + 1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGRTMIN + 1));
    EXPECT_EQ(queued(signal.shared_pending, SIGRTMIN + 1), 0);
    // sigqueue-style sending fails instead.
    kernel_siginfo_t info = {};
    info.si_signo = SIGRTMIN + 2;
    info.si_code = SI_QUEUE;
    set_handler(SIGRTMIN + 2, handler());
    EXPECT_EQ(send(SIGRTMIN + 2, &info, PIDTYPE_TGID), -EAGAIN);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGRTMIN + 2));
    // A classic signal overrides the limit.
    set_handler(SIGUSR1, handler());
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(queued(signal.shared_pending, SIGUSR1), 1);
}

TEST_F(Signals, IgnoredSignalsAreDroppedUnlessBlocked)
{
    set_handler(SIGUSR1, SIG_IGN);
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGUSR1));
    // Default-ignored too.
    EXPECT_EQ(send(SIGCHLD, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGCHLD));
    sigaddset(&threads[0].blocked, SIGUSR1);
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGUSR1));
    // A blocked signal does not make the thread look.
    EXPECT_FALSE(sigpending_flag(0));
}

TEST_F(Signals, StopAndContinueCancelEachOther)
{
    make_group(2);
    sigaddset(&threads[0].blocked, SIGCONT);
    sigaddset(&threads[1].blocked, SIGCONT);
    sigaddset(&threads[0].blocked, SIGTSTP);
    sigaddset(&threads[1].blocked, SIGTSTP);
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, PIDTYPE_PID, &threads[1]), 0);
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGCONT));
    EXPECT_EQ(send(SIGTSTP, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGCONT));
    EXPECT_FALSE(sigismember(&threads[1].pending.signal, SIGCONT));
    EXPECT_EQ(queued(threads[1].pending, SIGCONT), 0);
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGTSTP));
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGTSTP));
    EXPECT_TRUE(sigismember(&signal.shared_pending.signal, SIGCONT));
}

TEST_F(Signals, ContinueReportsToTheParent)
{
    make_group(2);
    // A stopped group: continued, and the stopped threads wake.
    signal.flags = SIGNAL_STOP_STOPPED;
    signal.group_exit_code = SIGTSTP;
    for (int i = 0; i < 2; i++) {
        threads[i].jobctl = JOBCTL_STOPPED;
        threads[i].__state = __TASK_STOPPED;
    }
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(signal.flags, (unsigned)(SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED));
    EXPECT_EQ(signal.group_exit_code, 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(threads[i].jobctl & JOBCTL_STOPPED, 0u);
        EXPECT_EQ(threads[i].__state, (unsigned)TASK_RUNNING);
    }

    // A stop in progress counts as completed, then continued.
    signal.flags = 0;
    signal.group_stop_count = 1;
    threads[1].jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP;
    EXPECT_EQ(send(SIGCONT, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(signal.flags, (unsigned)(SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED));
    EXPECT_EQ(signal.group_stop_count, 0);
    EXPECT_EQ(threads[1].jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME), 0u);
}

TEST_F(Signals, KillTakesTheWholeGroupCoreDumpWakesOne)
{
    make_group(3);
    EXPECT_EQ(send(SIGKILL, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(signal.flags, (unsigned)SIGNAL_GROUP_EXIT);
    EXPECT_EQ(signal.group_exit_code, SIGKILL);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(sigismember(&threads[i].pending.signal, SIGKILL)) << i;
        EXPECT_TRUE(sigpending_flag(i)) << i;
    }
    // Nothing else gets through an exiting group.
    EXPECT_EQ(send(SIGTERM, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGTERM));
}

TEST_F(Signals, CoreDumpingSignalWakesOneThread)
{
    make_group(3);
    sigaddset(&threads[0].blocked, SIGQUIT);
    EXPECT_EQ(send(SIGQUIT, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(signal.flags, 0u);
    EXPECT_FALSE(sigpending_flag(0));
    EXPECT_TRUE(sigpending_flag(1));
    EXPECT_FALSE(sigpending_flag(2));
    EXPECT_EQ(signal.curr_target, &threads[1]);
}

TEST_F(Signals, InitIsProtectedFromKillAndStop)
{
    make_group(1, 1);
    EXPECT_EQ(send(SIGKILL, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_EQ(send(SIGSTOP, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_TRUE(sigisemptyset(&signal.shared_pending.signal));
    EXPECT_FALSE(unhandled_signal(&threads[0], SIGSEGV) == false);

    // A namespace init drops default-action signals unless forced.
    make_group(1, 500);
    signal.flags = SIGNAL_UNKILLABLE;
    EXPECT_EQ(send(SIGTERM, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGTERM));
    EXPECT_EQ(send(SIGKILL, SEND_SIG_PRIV, PIDTYPE_TGID), 0);
    EXPECT_TRUE(sigismember(&threads[0].pending.signal, SIGKILL));
}

TEST_F(Signals, ProcessGroupSignalsReachForksInProgress)
{
    struct multiprocess_signals delayed = {};
    hlist_add_head(&delayed.node, &signal.multiprocess);
    set_handler(SIGUSR1, handler());
    sigaddset(&delayed.signal, SIGCONT);
    EXPECT_EQ(send(SIGUSR1, SEND_SIG_NOINFO, PIDTYPE_PGID), 0);
    EXPECT_EQ(send(SIGTSTP, SEND_SIG_NOINFO, PIDTYPE_PGID), 0);
    EXPECT_TRUE(sigismember(&delayed.signal, SIGUSR1));
    EXPECT_TRUE(sigismember(&delayed.signal, SIGTSTP));
    EXPECT_FALSE(sigismember(&delayed.signal, SIGCONT));
    EXPECT_EQ(send(SIGHUP, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
    EXPECT_FALSE(sigismember(&delayed.signal, SIGHUP));
    hlist_del_init(&delayed.node);
}

TEST(SignalInfo, LayoutsAndKnownCodes)
{
    struct Case {
        int sig, code;
        enum siginfo_layout layout;
        bool known;
    } cases[] = {
        { SIGSEGV, SEGV_MAPERR, SIL_FAULT, true },
        { SIGSEGV, SEGV_BNDERR, SIL_FAULT_BNDERR, true },
        { SIGSEGV, SEGV_PKUERR, SIL_FAULT_PKUERR, true },
        { SIGBUS, BUS_MCEERR_AR, SIL_FAULT_MCEERR, true },
        { SIGTRAP, 6, SIL_FAULT_PERF_EVENT, true },
        { SIGCHLD, CLD_STOPPED, SIL_CHLD, true },
        { SIGCHLD, 7, SIL_KILL, false },
        { SIGUSR1, 3, SIL_POLL, true },
        { SIGUSR1, 7, SIL_KILL, false },
        { SIGSYS, 1, SIL_SYS, true },
        { SIGALRM, SI_TIMER, SIL_TIMER, true },
        { SIGIO, SI_SIGIO, SIL_POLL, true },
        { SIGRTMIN, SI_QUEUE, SIL_RT, true },
        { SIGRTMIN, SI_ASYNCNL, SIL_RT, true },
        { SIGRTMIN, -8, SIL_RT, false },
        { SIGTERM, SI_USER, SIL_KILL, true },
        { SIGTERM, SI_KERNEL, SIL_KILL, true },
        { SIGTERM, 129, SIL_KILL, false },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(siginfo_layout(c.sig, c.code), c.layout) << c.sig << "/" << c.code;
        EXPECT_EQ(known_siginfo_layout(c.sig, c.code), c.known) << c.sig << "/" << c.code;
    }
}

TEST(SignalInfo, UserCopiesCheckTheExpansionArea)
{
    unsigned char user[128] = {};
    host_user_map(0x40000, user, sizeof(user));
    kernel_siginfo_t info = {};
    info.si_signo = SIGUSR1;
    info.si_code = 7; // no known layout
    memset(user + 40, 0xaa, 8);
    EXPECT_EQ(copy_siginfo_to_user((void *)0x40000, &info), 0);
    for (size_t i = 32; i < 128; i++)
        ASSERT_EQ(user[i], 0) << i;
    kernel_siginfo_t back;
    EXPECT_EQ(copy_siginfo_from_user(&back, (void *)0x40000), 0);
    EXPECT_EQ(back.si_code, 7);
    user[100] = 1;
    EXPECT_EQ(copy_siginfo_from_user(&back, (void *)0x40000), -E2BIG);
    // A known layout does not look there.
    user[8] = SI_USER;
    EXPECT_EQ(copy_siginfo_from_user(&back, (void *)0x40000), 0);
    EXPECT_EQ(copy_siginfo_to_user((void *)0x40040, &info), -EFAULT);
    host_user_unmap_all();
}

TEST(WaitStatus, Encoding)
{
    EXPECT_EQ(wait_status_exited(3), 3 << 8);
    EXPECT_EQ(wait_status_exited(256 + 7), 7 << 8);
    EXPECT_EQ(wait_status_stopped(SIGTSTP), (SIGTSTP << 8) | 0x7f);
    EXPECT_EQ(WAIT_STATUS_CONTINUED, 0xffff);
}

} // namespace
