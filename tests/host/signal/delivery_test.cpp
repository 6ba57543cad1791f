// Signal delivery rules over simple models: the delivery order, queued
// instances taken one by one, the group-stop count, shared signals handed
// on by an exiting thread, child-status codes, and task work.
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/task_work.h>
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <host/layer.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

sigset_t set_of(std::initializer_list<int> sigs)
{
    sigset_t s;
    sigemptyset(&s);
    for (int sig : sigs)
        sigaddset(&s, sig);
    return s;
}

// Synchronous faults first, then classic signals by number, then real-time
// signals by number; blocked signals are skipped.
TEST(DeliveryOrder, NextSignalOrder)
{
    struct Case {
        std::initializer_list<int> pending, blocked;
        int expect;
    } cases[] = {
        { { SIGINT, SIGSEGV, 34 }, {}, SIGSEGV },
        { { SIGINT, 34 }, {}, SIGINT },
        { { 34, 40 }, {}, 34 },
        { { SIGINT, SIGSEGV, 34 }, { SIGSEGV }, SIGINT },
        { { SIGHUP, SIGSYS }, {}, SIGSYS },
        { { SIGINT }, { SIGINT }, 0 },
        { { 64 }, {}, 64 },
        { {}, {}, 0 },
    };
    for (const auto &c : cases) {
        struct sigpending p;
        init_sigpending(&p);
        p.signal = set_of(c.pending);
        sigset_t mask = set_of(c.blocked);
        EXPECT_EQ(next_signal(&p, &mask), c.expect);
    }
}

// A thread group of threads with their own pending sets; the test runs as
// the first thread.
class Delivery : public ::testing::Test {
protected:
    struct sighand_struct sighand {};
    struct signal_struct signal {};
    struct task_struct threads[3] {};

    void SetUp() override
    {
        refcount_set(&sighand.count, 1);
        spin_lock_init(&sighand.siglock);
        INIT_LIST_HEAD(&signal.thread_head);
        init_sigpending(&signal.shared_pending);
        signal.rlim[RLIMIT_SIGPENDING] = { 1000, 1000 };
        for (int i = 0; i < 3; i++) {
            struct task_struct *t = &threads[i];
            t->sighand = &sighand;
            t->signal = &signal;
            t->tgid = 200;
            t->pid = 200 + i;
            t->real_cred = t->cred = &init_cred;
            init_sigpending(&t->pending);
            t->__state = TASK_INTERRUPTIBLE;
            list_add_tail(&t->thread_node, &signal.thread_head);
        }
        signal.curr_target = &threads[0];
        host_current_task = &threads[0];
    }
    void TearDown() override
    {
        for (auto &t : threads)
            flush_sigqueue(&t.pending);
        flush_sigqueue(&signal.shared_pending);
        host_current_task = nullptr;
    }
    void queue_rt(int sig, int value, struct task_struct *t)
    {
        kernel_siginfo_t info = {};
        info.si_signo = sig;
        info.si_code = SI_QUEUE;
        info.si_int = value;
        spin_lock_irq(&sighand.siglock);
        ASSERT_EQ(send_signal_locked(sig, &info, t, PIDTYPE_PID), 0);
        spin_unlock_irq(&sighand.siglock);
    }
    int dequeue(kernel_siginfo_t *info)
    {
        enum pid_type type;
        spin_lock_irq(&sighand.siglock);
        int sig = dequeue_signal(current, &current->blocked, info, &type);
        spin_unlock_irq(&sighand.siglock);
        return sig;
    }
};

TEST_F(Delivery, RealTimeInstancesComeInOrderAndTheBitStaysUntilTheLast)
{
    sighand.action[40 - 1].sa.sa_handler = (__sighandler_t)0x1000;
    queue_rt(40, 1, &threads[0]);
    queue_rt(40, 2, &threads[0]);
    kernel_siginfo_t info;
    EXPECT_EQ(dequeue(&info), 40);
    EXPECT_EQ(info.si_int, 1);
    EXPECT_TRUE(sigismember(&threads[0].pending.signal, 40));
    EXPECT_EQ(dequeue(&info), 40);
    EXPECT_EQ(info.si_int, 2);
    EXPECT_FALSE(sigismember(&threads[0].pending.signal, 40));
    EXPECT_EQ(dequeue(&info), 0);
}

TEST_F(Delivery, DequeuedStopSignalIsMarked)
{
    spin_lock_irq(&sighand.siglock);
    sigaddset(&signal.shared_pending.signal, SIGTSTP);
    spin_unlock_irq(&sighand.siglock);
    kernel_siginfo_t info;
    EXPECT_EQ(dequeue(&info), SIGTSTP);
    EXPECT_TRUE(threads[0].jobctl & JOBCTL_STOP_DEQUEUED);
}

// Each thread takes part once; the one that brings the count to zero
// completes the stop; a thread without the consume bit does not count.
TEST_F(Delivery, GroupStopIsCompletedByTheLastParticipant)
{
    signal.group_stop_count = 0;
    for (auto &t : threads) {
        ASSERT_TRUE(task_set_jobctl_pending(&t, SIGSTOP | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME));
        signal.group_stop_count++;
    }
    EXPECT_FALSE(task_participate_group_stop(&threads[0]));
    EXPECT_FALSE(task_participate_group_stop(&threads[1]));
    EXPECT_FALSE(signal.flags & SIGNAL_STOP_STOPPED);
    EXPECT_TRUE(task_participate_group_stop(&threads[2]));
    EXPECT_TRUE(signal.flags & SIGNAL_STOP_STOPPED);
    EXPECT_EQ(signal.group_stop_count, 0);
    for (auto &t : threads)
        EXPECT_FALSE(t.jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME));
}

// A continue before every thread stopped reports "stopped" to the parent,
// after a completed stop "continued".
TEST_F(Delivery, ContinueReportsStoppedOrContinued)
{
    signal.group_stop_count = 1;
    spin_lock_irq(&sighand.siglock);
    prepare_signal(SIGCONT, &threads[0], false);
    spin_unlock_irq(&sighand.siglock);
    EXPECT_EQ(signal.flags & SIGNAL_CLD_MASK, (unsigned)SIGNAL_CLD_STOPPED);

    signal.flags = SIGNAL_STOP_STOPPED;
    spin_lock_irq(&sighand.siglock);
    prepare_signal(SIGCONT, &threads[0], false);
    spin_unlock_irq(&sighand.siglock);
    EXPECT_EQ(signal.flags & SIGNAL_CLD_MASK, (unsigned)SIGNAL_CLD_CONTINUED);
    EXPECT_TRUE(signal.flags & SIGNAL_STOP_CONTINUED);
}

// A new thread of a group that is stopping joins the count; of a stopped
// group it stops too without counting.
TEST_F(Delivery, NewThreadJoinsGroupStop)
{
    threads[0].jobctl = SIGTSTP;
    signal.group_stop_count = 2;
    task_join_group_stop(&threads[2]);
    EXPECT_EQ(signal.group_stop_count, 3);
    EXPECT_EQ(threads[2].jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK),
              JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | SIGTSTP);

    threads[1].jobctl = 0;
    signal.group_stop_count = 0;
    signal.flags = SIGNAL_STOP_STOPPED;
    task_join_group_stop(&threads[1]);
    EXPECT_EQ(threads[1].jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME), JOBCTL_STOP_PENDING);
    EXPECT_EQ(signal.group_stop_count, 0);
}

// Shared signals an exiting thread does not block are handed to threads
// that take them; exiting threads and threads blocking them are skipped.
TEST_F(Delivery, ExitingThreadHandsOnSharedSignals)
{
    threads[1].flags |= PF_EXITING;
    sigaddset(&threads[2].blocked, SIGUSR2);
    sigaddset(&signal.shared_pending.signal, SIGUSR1);
    sigaddset(&signal.shared_pending.signal, SIGUSR2);
    sigset_t which = set_of({ SIGUSR1, SIGUSR2 });
    spin_lock_irq(&sighand.siglock);
    retarget_shared_pending(&threads[0], &which);
    spin_unlock_irq(&sighand.siglock);
    EXPECT_FALSE(test_bit(TIF_SIGPENDING, &threads[1].thread_info.flags));
    EXPECT_TRUE(test_bit(TIF_SIGPENDING, &threads[2].thread_info.flags));
}

// ---- Task work ----

std::vector<int> ran;
struct Work {
    struct callback_head cb;
    int id;
};
void record(struct callback_head *cb) { ran.push_back(container_of(cb, Work, cb)->id); }

Work nested{ {}, 3 };
void add_nested(struct callback_head *cb)
{
    record(cb);
    task_work_add(current, &nested.cb, TWA_NONE);
}

TEST_F(Delivery, TaskWorkRunsNewestFirstAndTakesWorkAddedMeanwhile)
{
    ran.clear();
    Work a{ {}, 1 }, b{ {}, 2 };
    init_task_work(&a.cb, add_nested);
    init_task_work(&b.cb, record);
    init_task_work(&nested.cb, record);
    ASSERT_EQ(task_work_add(current, &a.cb, TWA_NONE), 0);
    ASSERT_EQ(task_work_add(current, &b.cb, TWA_RESUME), 0);
    EXPECT_TRUE(test_bit(TIF_NOTIFY_RESUME, &current->thread_info.flags));
    task_work_run();
    EXPECT_EQ(ran, (std::vector<int>{ 2, 1, 3 }));
    EXPECT_FALSE(task_work_pending(current));
}

TEST_F(Delivery, TaskWorkCancelAndExit)
{
    ran.clear();
    Work a{ {}, 1 }, b{ {}, 2 };
    init_task_work(&a.cb, record);
    init_task_work(&b.cb, record);
    task_work_add(current, &a.cb, TWA_NONE);
    task_work_add(current, &b.cb, TWA_NONE);
    EXPECT_TRUE(task_work_cancel(current, &a.cb));
    EXPECT_FALSE(task_work_cancel(current, &a.cb));
    EXPECT_EQ(task_work_cancel_func(current, record), &b.cb);
    EXPECT_EQ(task_work_cancel_func(current, record), nullptr);

    // The last run of an exiting task closes the queue.
    current->flags |= PF_EXITING;
    task_work_run();
    EXPECT_EQ(task_work_add(current, &a.cb, TWA_NONE), -ESRCH);
    EXPECT_TRUE(ran.empty());
}

} // namespace
