#pragma once
// Per-CPU kernel threads that follow their CPU through hotplug.
struct task_struct;

struct smp_hotplug_thread {
    struct task_struct **store; // per-CPU slot receiving each CPU's thread
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    const char *thread_comm; // name format, "%u" replaced by the CPU
};

// Creates the thread on every online CPU; 0 or a negative error number.
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
