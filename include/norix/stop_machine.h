#pragma once
// Running a function while every other online CPU spins with interrupts off.
#include <norix/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
