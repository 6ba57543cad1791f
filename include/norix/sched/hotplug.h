#pragma once
// The scheduler's CPU hotplug callbacks, run by the hotplug state machine
// ("sched:starting", "sched:active"), and its set-up once the secondary
// CPUs are up.

int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
void sched_init_smp(void);
