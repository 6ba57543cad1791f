// I/O contexts: made when a priority is set, copied or shared at fork,
// icqs found through the hint, torn down from the queue's side and from
// the context's, each scheduler exit hook run once.
#include "../mq/mq_env.h"
#include <norix/iocontext.h>
#include <norix/ioprio.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/cred.h>

namespace {

int inits, exits;
void count_init(struct io_cq *) { inits++; }
void count_exit(struct io_cq *) { exits++; }

struct IocTest : MqEnv {
    struct elevator_type *type = nullptr;
    void SetUp() override
    {
        MqEnv::SetUp();
        static bool once;
        if (!once) {
            ASSERT_EQ(blk_ioc_init(), 0);
            once = true;
        }
        // The boot credentials, for the permission check.
        if (!current->real_cred)
            current->real_cred = current->cred = &init_cred;
        make_queue(16);
        attach_deadline();
        // The scheduler keeps per-process objects for these tests.
        type = q->elevator->type;
        type->icq_cache = kmem_cache_create("icq-test", sizeof(struct io_cq), 0, 0, nullptr);
        type->ops.init_icq = count_init;
        type->ops.exit_icq = count_exit;
        inits = exits = 0;
    }
    void TearDown() override
    {
        if (current->io_context)
            exit_io_context(current);
        flush_workqueue(system_wq);
        MqEnv::TearDown();
        type->ops.init_icq = nullptr;
        type->ops.exit_icq = nullptr;
        kmem_cache_destroy(type->icq_cache);
        type->icq_cache = nullptr;
    }
};

TEST_F(IocTest, PriorityMakesAContextThatForkCopiesOrShares)
{
    ASSERT_EQ(current->io_context, nullptr);
    ASSERT_EQ(set_task_ioprio(current, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3)), 0);
    struct io_context *ioc = current->io_context;
    ASSERT_NE(ioc, nullptr);
    EXPECT_EQ(ioc->ioprio, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3));

    struct task_struct child = {};
    spin_lock_init(&child.alloc_lock);
    child.io_context = ioc;  // what the copy of the parent carried
    ASSERT_EQ(__copy_io(0, &child), 0);
    ASSERT_NE(child.io_context, nullptr);
    EXPECT_NE(child.io_context, ioc) << "a context of its own";
    EXPECT_EQ(child.io_context->ioprio, ioc->ioprio);
    exit_io_context(&child);
    EXPECT_EQ(child.io_context, nullptr);

    ASSERT_EQ(__copy_io(CLONE_IO, &child), 0);
    EXPECT_EQ(child.io_context, ioc);
    EXPECT_EQ(atomic_read(&ioc->active_ref), 2);
    exit_io_context(&child);
    EXPECT_EQ(atomic_read(&ioc->active_ref), 1);

    // Class none or an invalid class is not passed on.
    for (int prio : {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0), IOPRIO_PRIO_VALUE(5, 0)}) {
        ioc->ioprio = prio;
        ASSERT_EQ(__copy_io(0, &child), 0);
        EXPECT_EQ(child.io_context, nullptr) << prio;
    }
}

TEST_F(IocTest, ExitingTaskGetsNoContext)
{
    struct task_struct task = {};
    spin_lock_init(&task.alloc_lock);
    task.real_cred = current->real_cred;
    task.flags = PF_EXITING;
    EXPECT_EQ(set_task_ioprio(&task, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0)), 0);
    EXPECT_EQ(task.io_context, nullptr);
}

TEST_F(IocTest, IcqsAreFoundThroughTheHintAndTornDownOnce)
{
    struct io_cq *icq = ioc_find_get_icq(q);
    ASSERT_NE(icq, nullptr);
    struct io_context *ioc = current->io_context;
    ASSERT_NE(ioc, nullptr) << "made on the scheduler's first request";
    EXPECT_EQ(icq->q, q);
    EXPECT_EQ(icq->ioc, ioc);
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(ioc_find_get_icq(q), icq) << "found, not made again";
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(ioc_lookup_icq(q), icq);
    EXPECT_EQ(rcu_access_pointer(ioc->icq_hint), icq);
    EXPECT_EQ(atomic_long_read(&ioc->refcount), 3) << "the task's and two lookups'";
    put_io_context(ioc);
    put_io_context(ioc);

    // The task's exit runs the exit hook and leaves the context to the
    // release work; the queue's teardown comes first here and destroys the
    // icq without running the hook again.
    exit_io_context(current);
    EXPECT_EQ(exits, 1);
    ioc_clear_queue(q);
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(list_empty(&q->icq_list));
    flush_workqueue(system_wq);
}

TEST_F(IocTest, LastReferenceWithIcqsFreesFromTheWorkqueue)
{
    struct io_cq *icq = ioc_find_get_icq(q);
    ASSERT_NE(icq, nullptr);
    struct io_context *ioc = current->io_context;
    current->io_context = nullptr;
    put_io_context(ioc);  // the lookup's
    put_io_context(ioc);  // the task's: icqs remain, so the work frees it
    EXPECT_FALSE(list_empty(&q->icq_list)) << "not yet";
    flush_workqueue(system_wq);
    EXPECT_TRUE(list_empty(&q->icq_list));
    EXPECT_EQ(exits, 1);
}

} // namespace
