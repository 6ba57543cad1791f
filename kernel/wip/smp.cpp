// Placeholders for what other engineers of this wave provide to the CPU
// hotplug and SMP code; each goes once the real one has landed.
#include <norix/compiler.h>

// board: the dying idle task lets go of its address space.
__weak void idle_task_exit(void) {}
// scheduler: waits until only the idle and per-CPU threads remain on a
// CPU going down; until it exists the hotplug step goes on at once.
__weak int sched_cpu_wait_empty(unsigned int cpu) { return 0; }
