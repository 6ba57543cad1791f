#pragma once
// The host tests' stand-ins for the scheduler's neighbours
// (sched_services.cpp).
#include <norix/sched.h>

// capable() answers this.
extern bool test_capable;
// Stopper works run so far (each runs at once).
extern int stopper_runs;
// Makes a task findable by its pid.
void host_pid_register(struct task_struct *p);
void host_pid_forget_all();
