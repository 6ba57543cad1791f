// The freezer's per-task rules over a few model tasks: who should freeze,
// freezing a sleeper in place, and thawing back into a stopped state.
#include <norix/freezer.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <host/layer.h>

#include <gtest/gtest.h>

namespace {

class Freezer : public ::testing::Test {
protected:
    struct sighand_struct sighand {};
    struct signal_struct signal {};
    struct task_struct user {}, kthread {};

    void SetUp() override
    {
        spin_lock_init(&sighand.siglock);
        refcount_set(&sighand.count, 1);
        INIT_LIST_HEAD(&signal.thread_head);
        init_sigpending(&signal.shared_pending);
        for (auto *t : { &user, &kthread }) {
            t->sighand = &sighand;
            t->signal = &signal;
            init_sigpending(&t->pending);
        }
        kthread.flags = PF_KTHREAD;
    }
    void TearDown() override
    {
        pm_freezing = pm_nosig_freezing = false;
        atomic_set(&freezer_active, 0);
    }
};

TEST_F(Freezer, WhoShouldFreeze)
{
    // Nothing freezes while no freezing condition is in force.
    pm_freezing = pm_nosig_freezing = true;
    EXPECT_FALSE(freezing(&user));
    atomic_set(&freezer_active, 1);

    pm_nosig_freezing = false;
    EXPECT_TRUE(freezing(&user));
    EXPECT_FALSE(freezing(&kthread)); // a user freeze leaves kernel threads
    pm_nosig_freezing = true;
    EXPECT_TRUE(freezing(&kthread));
    user.flags |= PF_NOFREEZE;
    EXPECT_FALSE(freezing(&user));
}

TEST_F(Freezer, SleeperIsFrozenInPlaceAndThawedAwake)
{
    atomic_set(&freezer_active, 1);
    pm_freezing = true;
    user.__state = TASK_INTERRUPTIBLE | TASK_FREEZABLE;
    EXPECT_FALSE(freeze_task(&user)); // done on the spot: nothing to wait for
    EXPECT_TRUE(frozen(&user));
    EXPECT_FALSE(freeze_task(&user));

    pm_freezing = false;
    __thaw_task(&user);
    EXPECT_FALSE(frozen(&user));
}

TEST_F(Freezer, StoppedTaskGoesBackToItsStop)
{
    atomic_set(&freezer_active, 1);
    pm_freezing = true;
    user.__state = TASK_WAKEKILL | __TASK_STOPPED;
    user.jobctl = JOBCTL_STOPPED;
    EXPECT_FALSE(freeze_task(&user));
    EXPECT_TRUE(frozen(&user));

    pm_freezing = false;
    __thaw_task(&user);
    EXPECT_EQ(user.__state, (unsigned)(TASK_WAKEKILL | __TASK_STOPPED));
}

} // namespace
