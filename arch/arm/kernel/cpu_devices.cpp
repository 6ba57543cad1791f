// One CPU device per possible processor, registered with the "cpu"
// subsystem; every CPU but the boot one can be taken off line.
#include <norix/cpu.h>
#include <norix/percpu.h>
#include <norix/init.h>

static DEFINE_PER_CPU(struct cpu, cpu_data_devices);

static int __init topology_init(void)
{
    unsigned int cpu;

    for_each_possible_cpu(cpu) {
        struct cpu *c = &per_cpu(cpu_data_devices, cpu);
        c->hotpluggable = cpu != 0;
        register_cpu(c, (int)cpu);
    }
    return 0;
}
subsys_initcall(topology_init);
