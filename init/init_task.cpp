// The boot task: the first task_struct and its stack, used by the boot CPU
// from the moment the MMU is on.
#include <norix/sched/task.h>
#include <norix/compiler.h>
#include "../kernel/sched/sched.h"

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
    .__state = TASK_RUNNING,
    .on_cpu = 1,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .se = { .group_node = LIST_HEAD_INIT(init_task.se.group_node) },
    .rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = RR_TIMESLICE },
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_ptr = &init_task.cpus_mask,
    .cpus_mask = CPU_MASK_ALL,
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}
