// The boot task and its stack-end marker.
#include <gtest/gtest.h>
#include <norix/sched/task.h>

TEST(InitTask, StackAndMarker)
{
    EXPECT_STREQ(init_task.comm, "swapper");
    EXPECT_EQ(init_task.stack, (void *)init_thread_union.stack);
    EXPECT_EQ((uintptr_t)init_task.stack % THREAD_SIZE, 0u);
    EXPECT_EQ(sizeof(init_thread_union), (size_t)THREAD_SIZE);

    init_thread_union.stack[0] = 0;
    EXPECT_TRUE(task_stack_end_corrupted(&init_task));
    set_task_stack_end_magic(&init_task);
    EXPECT_EQ(init_thread_union.stack[0], STACK_END_MAGIC);
    EXPECT_FALSE(task_stack_end_corrupted(&init_task));
    // Only the lowest word is the marker.
    EXPECT_EQ(init_thread_union.stack[1], 0u);
}

TEST(InitTask, ThreadInfoFirst)
{
    EXPECT_EQ(offsetof(struct task_struct, thread_info), 0u);
}
