// The boot task: the first task_struct and its stack, used by the boot CPU
// from the moment the MMU is on.
#include <norix/sched/task.h>
#include <norix/compiler.h>

// The boot code sets SP to the top of this before entering start_kernel;
// its own section keeps it THREAD_SIZE aligned.
#ifdef __NORIX_HOST__
union thread_union init_thread_union __aligned(THREAD_SIZE);
#else
union thread_union init_thread_union __section(".data..init_thread_union") __aligned(THREAD_ALIGN);
#endif

struct task_struct init_task __aligned(64) = {
    .thread_info = INIT_THREAD_INFO(init_task),
    .stack = init_thread_union.stack,
    .comm = "swapper",
    .on_cpu = 1,
    .prio = DEFAULT_PRIO,
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}
