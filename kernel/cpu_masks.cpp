// The CPU masks at boot: the boot CPU's entry and the size of the CPU-id
// space. Hotplug (cpu.cpp) changes them later.
#include <norix/cpu.h>
#include <norix/init.h>
#include <norix/smp.h>

unsigned int __boot_cpu_id;

void __init boot_cpu_init(void)
{
    unsigned int cpu = smp_processor_id();

    // The CPU running this code exists even when the device tree names no
    // usable CPU: the per-CPU areas and every CPU walk rely on that.
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
    __boot_cpu_id = cpu;
}

void init_cpu_present(const struct cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const struct cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_online(const struct cpumask *src) { cpumask_copy(&__cpu_online_mask, src); }

void __init setup_nr_cpu_ids(void)
{
    // Searches stop at nr_cpu_ids: a board with fewer CPUs than the build
    // allows must not have its walks reach a CPU that has no per-CPU area.
    nr_cpu_ids = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

