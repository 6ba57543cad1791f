#pragma once
// The CPU stopper ("migration/%u"): a per-CPU thread of the highest class
// that runs queued functions with preemption off; and stop_machine, which
// runs a function while every online CPU spins with interrupts off.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/cpumask.h>

struct task_struct;

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

struct cpu_stop_work {
    struct list_head list;
    cpu_stop_fn_t fn;
    unsigned long caller; // where it was queued from
    void *arg;
    struct cpu_stop_done *done; // null: nobody waits
};

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void stop_machine_yield(const struct cpumask *cpumask);
void print_stop_info(const char *log_lvl, struct task_struct *task);

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int cpu_stop_init(void);
