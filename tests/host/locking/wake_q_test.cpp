// Batched wake-ups, with the task references and wake-ups counted.
#include <norix/sched.h>
#include <norix/sched/wake_q.h>
#include <gtest/gtest.h>
#include <map>

static std::map<struct task_struct *, int> refs, wakes;

struct task_struct *get_task_struct(struct task_struct *t)
{
    refs[t]++;
    return t;
}
void put_task_struct(struct task_struct *t) { refs[t]--; }
int wake_up_process(struct task_struct *p)
{
    // The node is free again by the time the task is woken.
    EXPECT_EQ(p->wake_q.next, nullptr);
    wakes[p]++;
    return 1;
}

namespace {

TEST(WakeQ, TaskQueuedTwiceIsWokenOnce)
{
    struct task_struct a{}, b{};
    refs.clear();
    wakes.clear();
    DEFINE_WAKE_Q(q);
    EXPECT_TRUE(wake_q_empty(&q));
    wake_q_add(&q, &a);
    wake_q_add(&q, &b);
    wake_q_add(&q, &a); // already queued: no second reference
    EXPECT_EQ(refs[&a], 1);

    // Queued on another wake queue: that one wakes it.
    DEFINE_WAKE_Q(other);
    wake_q_add(&other, &b);
    EXPECT_TRUE(wake_q_empty(&other));

    // The safe form consumes the caller's reference even when queued.
    get_task_struct(&a);
    wake_q_add_safe(&q, &a);
    EXPECT_EQ(refs[&a], 1);

    wake_up_q(&q);
    EXPECT_EQ(wakes[&a], 1);
    EXPECT_EQ(wakes[&b], 1);
    EXPECT_EQ(refs[&a], 0);
    EXPECT_EQ(refs[&b], 0);

    // Freed nodes can be queued again.
    DEFINE_WAKE_Q(again);
    get_task_struct(&b);
    wake_q_add_safe(&again, &b);
    wake_up_q(&again);
    EXPECT_EQ(wakes[&b], 2);
    EXPECT_EQ(refs[&b], 0);
}

} // namespace
