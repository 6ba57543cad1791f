#pragma once
// Kernel threads.

// True if the current task is a kernel thread asked to stop or to park.
bool kthread_should_stop_or_park(void);
