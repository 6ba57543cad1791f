#pragma once
// CPU hotplug: the boot CPU's place in the CPU masks, the CPU-hotplug lock,
// and bringing CPUs up and down.
#include <norix/cpumask.h>
#include <norix/cpuhotplug.h>

extern unsigned int __boot_cpu_id;

// Marks the running CPU online, active, present and possible, whatever the
// device tree said about it.
void boot_cpu_init(void);
// The boot CPU's hotplug state: fully online from the start.
void boot_cpu_hotplug_init(void);

// Boot only: copy a mask into the present, possible or online mask.
void init_cpu_present(const struct cpumask *src);
void init_cpu_possible(const struct cpumask *src);
void init_cpu_online(const struct cpumask *src);

// nr_cpu_ids := one more than the highest possible CPU.
void setup_nr_cpu_ids(void);

// Lock-dependency checking is not built in: the assertion that the caller
// holds the CPU-hotplug lock compiles to nothing.
#define lockdep_assert_cpus_held() ((void)0)
// The CPU-hotplug lock. Readers keep the set of online CPUs as it is; the
// writer is a hotplug operation. Taken after cpu_add_remove_lock
// (cpu_maps_update_begin) and before cpuhp_state_mutex.
void cpus_read_lock(void);
void cpus_read_unlock(void);
int cpus_read_trylock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

int cpu_up(unsigned int cpu, enum cpuhp_state target);
int cpu_down(unsigned int cpu);
int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target);
int add_cpu(unsigned int cpu);
int remove_cpu(unsigned int cpu);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void bringup_nonboot_cpus(unsigned int setup_max_cpus);
void cpuhp_threads_init(void);
int freeze_secondary_cpus(int primary);
void thaw_secondary_cpus(void);
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
void clear_tasks_mm_cpumask(int cpu);

extern bool cpuhp_tasks_frozen;

// The hotplug state machine's per-CPU view, for the control files and
// the boot self-checks: current position, target, and failure injection.
int cpuhp_get_state(unsigned int cpu);
int cpuhp_get_target(unsigned int cpu);
int cpuhp_set_fail(unsigned int cpu, int fail);

enum cpu_mitigations {
    CPU_MITIGATIONS_OFF = 0,
    CPU_MITIGATIONS_AUTO = 1,
    CPU_MITIGATIONS_AUTO_NOSMT = 2,
};
bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);

enum cpuhp_smt_control {
    CPU_SMT_ENABLED = 0,
    CPU_SMT_DISABLED = 1,
    CPU_SMT_FORCE_DISABLED = 2,
    CPU_SMT_NOT_SUPPORTED = 3,
    CPU_SMT_NOT_IMPLEMENTED = 4,
};

// CPU devices (/sys/devices/system/cpu/cpuN).
#include <norix/device.h>
struct cpu {
    int node_id;
    int hotpluggable;
    struct device dev;
};
extern const struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...) __printf(4, 5);
ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf);
