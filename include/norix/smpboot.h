#pragma once
// Per-CPU hotplug threads: one kernel thread per CPU that exists before
// its CPU boots, parks while it is offline and resumes when it returns.
#include <norix/types.h>
#include <norix/list.h>

struct task_struct;

struct smp_hotplug_thread {
    struct task_struct **store; // per-CPU: where each CPU's thread is kept
    struct list_head list;
    int (*thread_should_run)(unsigned int cpu); // called with preemption off
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu); // once the new thread has parked
    void (*setup)(unsigned int cpu);  // in the thread, on its first run
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    bool selfparking; // the owner parks and unparks it
    const char *thread_comm;
};

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
