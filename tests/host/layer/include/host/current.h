#pragma once
// `current` in host tests: each test thread has its own, set by the test.
// A thread that set none runs as a task of its own (host_thread_task), so
// that sleeping locks and wake-ups work on any thread.
struct task_struct;
extern thread_local struct task_struct *host_current_task;
struct task_struct *host_thread_task(void);
#define current (host_current_task ? host_current_task : host_thread_task())
