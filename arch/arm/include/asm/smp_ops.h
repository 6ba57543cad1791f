#pragma once
// The board's way of starting, stopping and killing secondary CPUs.
struct task_struct;

struct smp_operations {
    void (*smp_init_cpus)(void);
    void (*smp_prepare_cpus)(unsigned int max_cpus);
    void (*smp_secondary_init)(unsigned int cpu);
    int (*smp_boot_secondary)(unsigned int cpu, struct task_struct *idle);
    int (*cpu_kill)(unsigned int cpu);
    void (*cpu_die)(unsigned int cpu);
    bool (*cpu_can_disable)(unsigned int cpu);
    int (*cpu_disable)(unsigned int cpu);
};

// Copies the table; a null table is ignored.
void smp_set_ops(const struct smp_operations *ops);
void smp_init_cpus(void);
bool psci_smp_available(void);
extern const struct smp_operations psci_smp_ops;

// The IPIs: 0-6 are counted and named, 7 asks for a backtrace.
enum ipi_msg_type {
    IPI_WAKEUP,
    IPI_TIMER,
    IPI_RESCHEDULE,
    IPI_CALL_FUNC,
    IPI_CPU_STOP,
    IPI_IRQ_WORK,
    IPI_COMPLETION,
    NR_IPI,
    IPI_CPU_BACKTRACE = NR_IPI,
    MAX_IPI
};

struct cpumask;
struct completion;
void smp_cross_call(const struct cpumask *target, unsigned int ipinr);
int register_ipi_completion(struct completion *completion, int cpu);
void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
void arch_smp_send_reschedule(int cpu);
void panic_smp_self_stop(void);
bool platform_can_secondary_boot(void);
bool platform_can_cpu_hotplug(void);
bool platform_can_hotplug_cpu(unsigned int cpu);
