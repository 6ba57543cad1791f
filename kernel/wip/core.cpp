// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/backing-dev.h>

// disk (the flusher, with the inode dirty lists): nothing is queued on a
// context until the flusher exists, so there is nothing to write.
__attribute__((weak)) void wb_workfn(struct work_struct *) {}

// disk (the flusher): wake a device's flusher threads.
__attribute__((weak)) void wakeup_flusher_threads_bdi(struct backing_dev_info *, enum wb_reason) {}

// dirty throttling (bandwidth estimation): the initial estimates stand.
__attribute__((weak)) void wb_update_bandwidth(struct bdi_writeback *) {}

// performance events: a task without counters has nothing to switch.
__attribute__((weak)) int perf_event_task_disable(void) { return 0; }
__attribute__((weak)) int perf_event_task_enable(void) { return 0; }
