// CPU control: the boot CPU, the hotplug locks, bringing CPUs up at boot
// and on request, disabling hotplug, the suspend and shutdown paths, and
// the "mitigations" option.
#include "cpuhp_internal.h"

#include <norix/bug.h>
#include <norix/init.h>
#include <norix/mm_types.h>
#include <norix/percpu-rwsem.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include <norix/string.h>
#include <norix/workqueue.h>

// The architecture's closing step of the boot-time bring-up.
void smp_cpus_done(unsigned int max_cpus);

// Serialises hotplug operations and changes of the CPU maps. Taken before
// cpu_hotplug_lock.
DEFINE_MUTEX(cpu_add_remove_lock);
DEFINE_STATIC_PERCPU_RWSEM(cpu_hotplug_lock);
// Non-zero refuses cpu_up and cpu_down with -EBUSY.
int cpu_hotplug_disabled;
static struct cpumask frozen_cpus;

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void cpus_read_lock(void) { percpu_down_read(&cpu_hotplug_lock); }
int cpus_read_trylock(void) { return percpu_down_read_trylock(&cpu_hotplug_lock); }
void cpus_read_unlock(void) { percpu_up_read(&cpu_hotplug_lock); }
void cpus_write_lock(void) { percpu_down_write(&cpu_hotplug_lock); }
void cpus_write_unlock(void) { percpu_up_write(&cpu_hotplug_lock); }

// Clears a dead CPU from every address space it may still be marked in.
void clear_tasks_mm_cpumask(int cpu)
{
    WARN_ON(cpu_online(cpu));
    // Only kernel threads run, all on init_mm, whose mask is not kept.
}

static void __cpu_hotplug_enable(void)
{
    if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
        return;
    cpu_hotplug_disabled--;
}

void cpu_hotplug_disable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled++;
    cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
    cpu_maps_update_begin();
    __cpu_hotplug_enable();
    cpu_maps_update_done();
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
    int err = 0;

    if (!cpu_possible(cpu)) {
        pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
        return -EINVAL;
    }
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_up(cpu, 0, target);
    cpu_maps_update_done();
    return err;
}

struct cpu_down_work {
    unsigned int cpu;
    enum cpuhp_state target;
};

static long __cpu_down_maps_locked(void *arg)
{
    auto *work = static_cast<struct cpu_down_work *>(arg);
    return _cpu_down(work->cpu, 0, work->target);
}

int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target)
{
    struct cpu_down_work work = { .cpu = cpu, .target = target };
    unsigned int control;

    if (cpu_hotplug_disabled)
        return -EBUSY;
    // The walk runs on another online CPU: the one going down cannot wait
    // for itself. Every CPU is a housekeeping CPU here.
    for_each_online_cpu(control) {
        if (control != cpu)
            return work_on_cpu(control, __cpu_down_maps_locked, &work);
    }
    return -EBUSY;
}

int cpu_down(unsigned int cpu)
{
    cpu_maps_update_begin();
    int err = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
    cpu_maps_update_done();
    return err;
}

// Without a device model the CPU devices' online flags are this state alone.
int add_cpu(unsigned int cpu) { return cpu_up(cpu, CPUHP_ONLINE); }
int remove_cpu(unsigned int cpu) { return cpu_down(cpu); }

void __init bringup_nonboot_cpus(unsigned int setup_max_cpus)
{
    unsigned int cpu;

    if (!setup_max_cpus)
        return;
    // The boot CPU counts: it is online already and passes at once.
    for_each_present_cpu(cpu) {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        // Whatever a failed walk left behind is torn down; the CPU stays down.
        if (cpu_up(cpu, CPUHP_ONLINE) && cpu != smp_processor_id()) {
            cpus_write_lock();
            WARN_ON(cpuhp_rollback_to_offline(cpu));
            cpus_write_unlock();
        }
    }
}

// From PID 1 at boot: the idle tasks and hotplug threads, then every
// secondary CPU up to the "maxcpus" limit.
void __init smp_init(void)
{
    idle_threads_init();
    cpuhp_threads_init();

    pr_info("smp: Bringing up secondary CPUs ...\n");
    bringup_nonboot_cpus(setup_max_cpus);

    unsigned int num_cpus = num_online_cpus();
    pr_info("smp: Brought up %d node%s, %d CPU%s\n", 1, "", num_cpus, num_cpus > 1 ? "s" : "");
    smp_cpus_done(setup_max_cpus);
}

int freeze_secondary_cpus(int primary)
{
    int cpu, error = 0;

    cpu_maps_update_begin();
    if (primary == -1 || !cpu_online(primary))
        primary = cpumask_first(cpu_online_mask);

    cpumask_clear(&frozen_cpus);
    pr_info("Disabling non-boot CPUs ...\n");
    for_each_online_cpu(cpu) {
        if (cpu == primary)
            continue;
        error = _cpu_down(cpu, 1, CPUHP_OFFLINE);
        if (!error) {
            cpumask_set_cpu(cpu, &frozen_cpus);
        } else {
            pr_err("Error taking CPU%d down: %d\n", cpu, error);
            break;
        }
    }
    if (!error)
        BUG_ON(num_online_cpus() > 1);
    else
        pr_err("Non-boot CPUs are not disabled\n");
    // Thawing re-enables hotplug, also after a failure.
    cpu_hotplug_disabled++;
    cpu_maps_update_done();
    return error;
}

void thaw_secondary_cpus(void)
{
    int cpu, error;

    cpu_maps_update_begin();
    __cpu_hotplug_enable();
    if (cpumask_empty(&frozen_cpus))
        goto out;

    pr_info("Enabling non-boot CPUs ...\n");
    for_each_cpu(cpu, &frozen_cpus) {
        error = _cpu_up(cpu, 1, CPUHP_ONLINE);
        if (!error) {
            pr_info("CPU%d is up\n", cpu);
            continue;
        }
        pr_warn("Error taking CPU%d up: %d\n", cpu, error);
    }
    cpumask_clear(&frozen_cpus);
out:
    cpu_maps_update_done();
}

void smp_shutdown_nonboot_cpus(unsigned int primary_cpu)
{
    unsigned int cpu;
    int error;

    cpu_maps_update_begin();
    if (!cpu_online(primary_cpu))
        primary_cpu = cpumask_first(cpu_online_mask);

    for_each_online_cpu(cpu) {
        if (cpu == primary_cpu)
            continue;
        error = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
        if (error) {
            pr_err("Failed to offline CPU%d - error=%d", cpu, error);
            break;
        }
    }
    // A restart with a second CPU still running would run into it.
    BUG_ON(num_online_cpus() > 1);
    cpu_hotplug_disabled++;
    cpu_maps_update_done();
}

// ---- mitigations ----

static enum cpu_mitigations cpu_mitigations __ro_after_init = CPU_MITIGATIONS_AUTO;

static int __init mitigations_parse_cmdline(char *arg)
{
    if (!strcmp(arg, "off"))
        cpu_mitigations = CPU_MITIGATIONS_OFF;
    else if (!strcmp(arg, "auto"))
        cpu_mitigations = CPU_MITIGATIONS_AUTO;
    else if (!strcmp(arg, "auto,nosmt"))
        cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
    else
        pr_crit("Unsupported mitigations=%s, system may still be vulnerable\n", arg);
    return 0;
}
early_param("mitigations", mitigations_parse_cmdline);

bool cpu_mitigations_off(void) { return cpu_mitigations == CPU_MITIGATIONS_OFF; }
bool cpu_mitigations_auto_nosmt(void) { return cpu_mitigations == CPU_MITIGATIONS_AUTO_NOSMT; }
