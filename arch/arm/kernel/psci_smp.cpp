// Starting and stopping secondary CPUs through the firmware's PSCI.
#include <asm/smp_ops.h>
#include <asm/smp_plat.h>
#include <asm/memory.h>
#include <norix/delay.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/psci.h>
#include <norix/timer.h>

extern "C" void secondary_startup(void);

static int psci_boot_secondary(unsigned int cpu, struct task_struct *idle)
{
    if (!psci_ops.cpu_on)
        return -ENODEV;
    return psci_ops.cpu_on(cpu_logical_map(cpu), __pa_symbol(secondary_startup));
}

static int psci_cpu_disable(unsigned int cpu)
{
    if (!psci_ops.cpu_off)
        return -EOPNOTSUPP;
    // A trusted OS that cannot migrate keeps its CPU.
    if (psci_tos_resident_on(cpu))
        return -EPERM;
    return 0;
}

static void psci_cpu_die(unsigned int cpu)
{
    // A power-down state: the CPU loses its context.
    const u32 state = PSCI_0_2_POWER_STATE_TYPE_MASK;
    int ret = psci_ops.cpu_off(state);
    (void)ret;
    panic("psci: cpu %d failed to shutdown\n", cpu);
}

static int psci_cpu_kill(unsigned int cpu)
{
    int err;

    if (!psci_ops.affinity_info)
        return 1;
    // The dying CPU may still be on its way out of the kernel: ask the
    // firmware a few times before giving up on it.
    for (int i = 0; i < 10; i++) {
        err = psci_ops.affinity_info(cpu_logical_map(cpu), 0);
        if (err == PSCI_0_2_AFFINITY_LEVEL_OFF) {
            pr_info("CPU%d killed.\n", cpu);
            return 1;
        }
        msleep(10);
        pr_info("Retrying again to check for CPU kill\n");
    }
    pr_warn("CPU%d may not have shut down cleanly (AFFINITY_INFO reports %d)\n", cpu, err);
    return 0;
}

bool psci_smp_available(void) { return psci_ops.cpu_on != nullptr; }

const struct smp_operations psci_smp_ops = {
    .smp_init_cpus = nullptr,
    .smp_prepare_cpus = nullptr,
    .smp_secondary_init = nullptr,
    .smp_boot_secondary = psci_boot_secondary,
    .cpu_kill = psci_cpu_kill,
    .cpu_die = psci_cpu_die,
    .cpu_can_disable = nullptr,
    .cpu_disable = psci_cpu_disable,
};
