// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/backing-dev.h>

// performance events: a task without counters has nothing to switch.
__attribute__((weak)) int perf_event_task_disable(void) { return 0; }
__attribute__((weak)) int perf_event_task_enable(void) { return 0; }
