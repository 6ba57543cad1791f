// Signal system calls on the calling task: handlers, masks, pending sets,
// the alternate stack and the start of sigsuspend.
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/uaccess.h>
#include <norix/errno.h>
#include <host/layer.h>

#include <gtest/gtest.h>

namespace {

class SignalCalls : public ::testing::Test {
protected:
    struct sighand_struct sighand {};
    struct signal_struct signal {};
    struct task_struct task {};
    unsigned char user[512] = {};
    static constexpr unsigned long UBASE = 0x60000;

    void SetUp() override
    {
        refcount_set(&sighand.count, 1);
        spin_lock_init(&sighand.siglock);
        INIT_LIST_HEAD(&signal.thread_head);
        init_sigpending(&signal.shared_pending);
        signal.rlim[RLIMIT_SIGPENDING] = { 100, 100 };
        task.sighand = &sighand;
        task.signal = &signal;
        task.pid = task.tgid = 700;
        task.real_cred = task.cred = &init_cred;
        init_sigpending(&task.pending);
        list_add_tail(&task.thread_node, &signal.thread_head);
        signal.curr_target = &task;
        host_current_task = &task;
        host_user_map(UBASE, user, sizeof(user));
    }
    void TearDown() override
    {
        flush_sigqueue(&task.pending);
        flush_sigqueue(&signal.shared_pending);
        host_user_unmap_all();
        host_current_task = nullptr;
    }
    template <typename T> T *u(unsigned long off) { return (T *)(UBASE + off); }
    template <typename T> T *k(unsigned long off) { return (T *)(user + off); }
};

TEST_F(SignalCalls, RtSigactionChecksAndMasks)
{
    *k<user_sigaction>(0) = { 0x1000, 0x10000000 | 0x400, 0x2000, { 0xffffffff, 0xffffffff } };
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, u<user_sigaction>(0), nullptr, 16), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGKILL, u<user_sigaction>(0), nullptr, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGSTOP, u<user_sigaction>(0), nullptr, 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(0, nullptr, u<user_sigaction>(64), 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(65, nullptr, u<user_sigaction>(64), 8), -EINVAL);
    EXPECT_EQ(sys_rt_sigaction(SIGKILL, nullptr, u<user_sigaction>(64), 8), 0);

    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, u<user_sigaction>(0), u<user_sigaction>(64), 8), 0);
    const struct k_sigaction &ka = sighand.action[SIGUSR1 - 1];
    EXPECT_EQ(ka.sa.sa_flags, 0x10000000UL); // 0x400 is not kept
    EXPECT_FALSE(sigismember(&ka.sa.sa_mask, SIGKILL));
    EXPECT_FALSE(sigismember(&ka.sa.sa_mask, SIGSTOP));
    EXPECT_TRUE(sigismember(&ka.sa.sa_mask, SIGUSR2));

    // The old action comes back masked; an unreadable new one changes
    // nothing.
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, (user_sigaction *)0x9000000, u<user_sigaction>(64), 8), -EFAULT);
    EXPECT_EQ(ka.sa.sa_handler, (__sighandler_t)0x1000);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, nullptr, u<user_sigaction>(64), 8), 0);
    EXPECT_EQ(k<user_sigaction>(64)->sa_handler, 0x1000u);
    EXPECT_EQ(k<user_sigaction>(64)->sa_flags, 0x10000000u);
    EXPECT_EQ(sys_rt_sigaction(SIGUSR1, nullptr, u<user_sigaction>(510), 8), -EFAULT);

    // An immutable action cannot change.
    sighand.action[SIGSEGV - 1].sa.sa_flags = SA_IMMUTABLE;
    EXPECT_EQ(sys_rt_sigaction(SIGSEGV, u<user_sigaction>(0), nullptr, 8), -EINVAL);
}

TEST_F(SignalCalls, IgnoringDiscardsPendingEvenWhenBlocked)
{
    sighand.action[SIGCHLD - 1].sa.sa_handler = (__sighandler_t)0x1000;
    sigaddset(&task.blocked, SIGCHLD);
    spin_lock_irq(&sighand.siglock);
    send_signal_locked(SIGCHLD, SEND_SIG_PRIV, &task, PIDTYPE_TGID);
    spin_unlock_irq(&sighand.siglock);
    ASSERT_TRUE(sigismember(&signal.shared_pending.signal, SIGCHLD));
    *k<user_sigaction>(0) = { 0, 0, 0, { 0, 0 } }; // default: ignored for 17
    EXPECT_EQ(sys_rt_sigaction(SIGCHLD, u<user_sigaction>(0), nullptr, 8), 0);
    EXPECT_FALSE(sigismember(&signal.shared_pending.signal, SIGCHLD));
    EXPECT_TRUE(list_empty(&signal.shared_pending.list));
}

TEST_F(SignalCalls, MasksNeverHoldKillOrStop)
{
    auto *set = k<sigset_t>(0);
    set->sig[0] = ~0UL;
    set->sig[1] = 1;
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, u<sigset_t>(0), u<sigset_t>(16), 4), -EINVAL);
    EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, u<sigset_t>(0), u<sigset_t>(16), 8), 0);
    EXPECT_FALSE(sigismember(&task.blocked, SIGKILL));
    EXPECT_FALSE(sigismember(&task.blocked, SIGSTOP));
    EXPECT_TRUE(sigismember(&task.blocked, SIGUSR1));
    EXPECT_TRUE(sigismember(&task.blocked, 33));
    EXPECT_EQ(k<sigset_t>(16)->sig[0], 0UL);
    EXPECT_EQ(sys_rt_sigprocmask(7, u<sigset_t>(0), nullptr, 8), -EINVAL);

    // The legacy call works on the first word and keeps the second.
    *k<u32>(32) = sigmask(SIGUSR1);
    EXPECT_EQ(sys_sigprocmask(SIG_UNBLOCK, u<u32>(32), u<u32>(36)), 0);
    EXPECT_FALSE(sigismember(&task.blocked, SIGUSR1));
    EXPECT_TRUE(sigismember(&task.blocked, 33));
    EXPECT_EQ(*k<u32>(36), (u32)~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
    *k<u32>(32) = ~0u;
    EXPECT_EQ(sys_sigprocmask(SIG_SETMASK, u<u32>(32), nullptr), 0);
    EXPECT_FALSE(sigismember(&task.blocked, SIGKILL));
    EXPECT_EQ(sys_sigprocmask(3, u<u32>(32), nullptr), -EINVAL);
}

TEST_F(SignalCalls, PendingReportsOnlyBlockedSignals)
{
    sighand.action[SIGUSR1 - 1].sa.sa_handler = (__sighandler_t)0x1000;
    sighand.action[SIGUSR2 - 1].sa.sa_handler = (__sighandler_t)0x1000;
    sigaddset(&task.blocked, SIGUSR1);
    spin_lock_irq(&sighand.siglock);
    send_signal_locked(SIGUSR1, SEND_SIG_PRIV, &task, PIDTYPE_PID);
    send_signal_locked(SIGUSR2, SEND_SIG_PRIV, &task, PIDTYPE_TGID);
    spin_unlock_irq(&sighand.siglock);
    EXPECT_EQ(sys_rt_sigpending(u<sigset_t>(0), 9), -EINVAL);
    EXPECT_EQ(sys_rt_sigpending(u<sigset_t>(0), 8), 0);
    EXPECT_EQ(k<sigset_t>(0)->sig[0], sigmask(SIGUSR1));
    *k<u32>(4) = 0xdead;
    EXPECT_EQ(sys_rt_sigpending(u<sigset_t>(0), 4), 0);
    EXPECT_EQ(*k<u32>(4), 0xdeadu);
    EXPECT_EQ(sys_sigpending(u<u32>(16)), 0);
    EXPECT_EQ(*k<u32>(16), (u32)sigmask(SIGUSR1));
}

TEST_F(SignalCalls, SigsuspendSwapsTheMaskAndAsksForItsRestore)
{
    // A blocked signal arrived before the call: unblocking it ends the
    // wait at once.
    sighand.action[SIGUSR1 - 1].sa.sa_handler = (__sighandler_t)0x1000;
    sigaddset(&task.blocked, SIGUSR1);
    spin_lock_irq(&sighand.siglock);
    send_signal_locked(SIGUSR1, SEND_SIG_PRIV, &task, PIDTYPE_PID);
    spin_unlock_irq(&sighand.siglock);
    k<sigset_t>(0)->sig[0] = sigmask(SIGUSR2) | sigmask(SIGKILL);
    k<sigset_t>(0)->sig[1] = 0;
    EXPECT_EQ(sys_rt_sigsuspend(u<sigset_t>(0), 8), -ERESTARTNOHAND);
    EXPECT_EQ(task.blocked.sig[0], sigmask(SIGUSR2));
    EXPECT_EQ(task.saved_sigmask.sig[0], sigmask(SIGUSR1));
    EXPECT_TRUE(test_bit(TIF_RESTORE_SIGMASK, &task.thread_info.flags));
    restore_saved_sigmask();
    EXPECT_EQ(task.blocked.sig[0], sigmask(SIGUSR1));
    EXPECT_FALSE(test_bit(TIF_RESTORE_SIGMASK, &task.thread_info.flags));
    EXPECT_EQ(sys_rt_sigsuspend(u<sigset_t>(0), 4), -EINVAL);
}

TEST_F(SignalCalls, AlternateStack)
{
    struct user_stack_t ss = { 0x100000, 0, 2047 }, old;
    EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0x5000, MINSIGSTKSZ), -ENOMEM);
    ss.ss_size = 4096;
    ss.ss_flags = 3;
    EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0x5000, MINSIGSTKSZ), -EINVAL);
    ss.ss_flags = 0;
    EXPECT_EQ(do_sigaltstack(&ss, &old, 0x5000, MINSIGSTKSZ), 0);
    EXPECT_EQ(old.ss_flags, SS_DISABLE);
    // On the stack now: it reads back as such and cannot change.
    EXPECT_EQ(do_sigaltstack(nullptr, &old, 0x100800, MINSIGSTKSZ), 0);
    EXPECT_EQ(old.ss_flags, SS_ONSTACK);
    EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0x100800, MINSIGSTKSZ), -EPERM);
    // Auto-disarmed stacks are never "on".
    ss.ss_flags = (int)SS_AUTODISARM;
    EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0x5000, MINSIGSTKSZ), 0);
    EXPECT_EQ(do_sigaltstack(nullptr, &old, 0x100800, MINSIGSTKSZ), 0);
    EXPECT_EQ(old.ss_flags, (int)SS_AUTODISARM);
    ss.ss_flags = SS_DISABLE;
    EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0x100800, MINSIGSTKSZ), 0);
    EXPECT_EQ(task.sas_ss_size, 0u);
    EXPECT_EQ(do_sigaltstack(nullptr, &old, 0x100800, MINSIGSTKSZ), 0);
    EXPECT_EQ(old.ss_flags, SS_DISABLE);

    // Saved into a frame as stored; restored ignoring all but faults.
    task.sas_ss_sp = 0x200000;
    task.sas_ss_size = 8192;
    task.sas_ss_flags = 0;
    EXPECT_EQ(__save_altstack(u<struct user_stack_t>(0), 0), 0);
    EXPECT_EQ(k<struct user_stack_t>(0)->ss_size, 8192u);
    k<struct user_stack_t>(0)->ss_size = 100; // too small: ignored
    EXPECT_EQ(restore_altstack(u<struct user_stack_t>(0), 0), 0);
    EXPECT_EQ(task.sas_ss_size, 8192u);
    EXPECT_EQ(restore_altstack((struct user_stack_t *)0x9000000, 0), -EFAULT);
}

} // namespace
