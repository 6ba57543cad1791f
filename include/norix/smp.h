#pragma once
#include <norix/compiler.h>
#include <norix/preempt.h>
#include <asm/smp.h>

#ifndef CONFIG_NR_CPUS
#define CONFIG_NR_CPUS 2
#endif
#define NR_CPUS CONFIG_NR_CPUS

extern unsigned int nr_cpu_ids;

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

// Records the boot CPU as logical CPU 0 (first step of start_kernel).
void smp_setup_processor_id(void);

// Cross-CPU function calls. A descriptor sits on the target CPU's
// lock-less queue; its flag word's lock bit is the hand-off between sender
// and target.
#include <norix/llist.h>

struct cpumask;
typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

enum {
    CSD_FLAG_LOCK = 0x01,
    CSD_TYPE_ASYNC = 0x00,
    CSD_TYPE_SYNC = 0x10,
    CSD_TYPE_IRQ_WORK = 0x20,
    CSD_TYPE_TTWU = 0x30,
    CSD_FLAG_TYPE_MASK = 0xF0,
};

struct __call_single_node {
    struct llist_node llist;
    union {
        unsigned int u_flags;
        unsigned int a_flags; // accessed atomically
    };
};

struct __call_single_data {
    struct __call_single_node node;
    smp_call_func_t func;
    void *info;
};
typedef struct __call_single_data call_single_data_t;

#define CSD_INIT(_func, _info) { .node = {}, .func = (_func), .info = (_info) }

// Multi-CPU call flags.
#define SCF_WAIT (1U << 0)
#define SCF_RUN_LOCAL (1U << 1)

extern unsigned int setup_max_cpus;
// Brings the secondary CPUs up at boot (from PID 1).
void smp_init(void);

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const struct cpumask *mask);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void kick_all_cpus_sync(void);
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
void __smp_call_single_queue(int cpu, struct llist_node *node);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);
void call_function_init(void);

// The architecture's "call function" interrupts.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_disable_smp_support(void);
// Hands the architecture the interrupts that carry its IPIs (n of them
// from ipi_base).
void set_smp_ipi_range(int ipi_base, int n);
