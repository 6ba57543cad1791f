#pragma once
// `current` in host tests: each test thread has its own, set by the test
// (null until it is).
struct task_struct;
extern thread_local struct task_struct *host_current_task;
#define current host_current_task
