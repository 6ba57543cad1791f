// Placeholders for calls the workqueue engine makes into work of other
// areas that has not landed yet.
#include <norix/cpumask.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/types.h>

// topology (mm): one memory node.
__attribute__((weak)) int cpu_to_node(int cpu) { return 0; }

// sched: the last-level cache is shared by every CPU of the board.
__attribute__((weak)) bool cpus_share_cache(int this_cpu, int that_cpu) { return true; }

// sched (CPU isolation): no CPU is isolated.
enum hk_type { HK_TYPE_DOMAIN, HK_TYPE_WQ };
__attribute__((weak)) const struct cpumask *housekeeping_cpumask(enum hk_type type) { return cpu_possible_mask; }

// sched: the nice level of a task.
__attribute__((weak)) void set_user_nice(struct task_struct *p, long nice) { p->static_prio = 120 + (int)nice; }

// proc (task names).
__attribute__((weak)) void __set_task_comm(struct task_struct *tsk, const char *from, bool exec)
{
    strscpy_pad(tsk->comm, from, sizeof(tsk->comm));
}

// mm: reads that may fault; kernel addresses handed to it here are valid.
__attribute__((weak)) long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    memcpy(dst, src, size);
    return 0;
}
