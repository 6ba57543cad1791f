// The boot CPU's entry in the CPU masks and the size of the CPU-id space.
// Until the hotplug state machine exists these are the only writers of the
// masks besides the device tree's CPU map.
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

void __init setup_nr_cpu_ids(void)
{
    // Searches stop at nr_cpu_ids: a board with fewer CPUs than the build
    // allows must not have its walks reach a CPU that has no per-CPU area.
    nr_cpu_ids = find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}
