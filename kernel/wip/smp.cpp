// Placeholders for what other engineers of this wave provide to the CPU
// hotplug and SMP code; each goes once the real one has landed.
#include <norix/compiler.h>

// board: the dying idle task lets go of its address space.
__weak void idle_task_exit(void) {}
