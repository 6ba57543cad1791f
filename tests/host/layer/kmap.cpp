// Host threads are not pinned to the CPU they play and hold no high-memory
// mappings unless a test links the real mapping code: pinning is a no-op,
// and the scheduler's and fork's mapping hooks find nothing to do.
#include <norix/sched.h>
#include <norix/sched/attr.h>
#include <norix/highmem.h>

__attribute__((weak)) void migrate_disable(void) {}
__attribute__((weak)) void migrate_enable(void) {}
__attribute__((weak)) void migrate_disable_preempt_off(void) {}
__attribute__((weak)) void migrate_enable_preempt_off(void) {}
__attribute__((weak)) void __kmap_local_sched_out(void) {}
__attribute__((weak)) void __kmap_local_sched_in(void) {}
__attribute__((weak)) void kmap_local_fork(struct task_struct *tsk) {}
