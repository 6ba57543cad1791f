// Machine selection from the flattened device tree.
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/cpumask.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/string.h>
#include <asm/cpu_map.h>
#include <asm/cputype.h>
#include <asm/smp_plat.h>
#include <asm/mach/arch.h>
#include <asm/memory.h>
#include <asm/processor.h>
#include <asm/setup.h>

// Matches any tree: chosen when no family description claims the board.
DT_MACHINE_START(GENERIC_DT, "Generic DT based system")
    .l2c_aux_mask = ~0u,
MACHINE_END

// Yields each description that has a compatible list; the generic one has
// none and comes in as the default match instead.
const void *__init arch_get_next_mach(const char *const **match)
{
    static const struct machine_desc *mdesc = __arch_info_begin;

    while (mdesc < __arch_info_end) {
        const struct machine_desc *m = mdesc++;
        if (m->dt_compat) {
            *match = m->dt_compat;
            return m;
        }
    }
    return nullptr;
}

void __init dump_machine_table(void)
{
    const struct machine_desc *p;

    early_print("Available machine support:\n\nID (hex)\tNAME\n");
    for_each_machine_desc(p)
        early_print("%08x\t%s\n", p->nr, p->name);
    early_print("\nPlease check your kernel config and/or bootloader.\n");

    for (;;)
        cpu_relax();
}

// The boot code maps only the two sections from the one holding the blob's
// start: a blob (or a header) claiming more would be read past the window.
static bool __init fdt_fits_window(const void *dt_virt)
{
    unsigned long room = FDT_FIXED_BASE + FDT_FIXED_SIZE - (unsigned long)dt_virt;
    // The total size is a big-endian word in the header, inside the window.
    u32 totalsize = __builtin_bswap32(static_cast<const u32 *>(dt_virt)[1]);
    return totalsize <= room;
}

const struct machine_desc *__init setup_machine_fdt(void *dt_virt)
{
    if (!dt_virt || !fdt_fits_window(dt_virt) || !early_init_dt_verify(dt_virt))
        return nullptr;

    auto mdesc = (const struct machine_desc *)of_flat_dt_match_machine(&__mach_desc_GENERIC_DT,
                                                                       arch_get_next_mach);
    if (!mdesc) {
        const char *prop;
        int size;
        unsigned long dt_root = of_get_flat_dt_root();

        early_print("\nError: unrecognized/unsupported device tree compatible list:\n[ ");
        prop = (const char *)of_get_flat_dt_prop(dt_root, "compatible", &size);
        if (prop) {
            while (size > 0) {
                early_print("'%s' ", prop);
                int l = (int)strnlen(prop, size) + 1;
                size -= l;
                prop += l;
            }
        }
        early_print("]\n\n");
        dump_machine_table();
    }

    if (mdesc->dt_fixup)
        mdesc->dt_fixup();

    early_init_dt_scan_nodes();

    __machine_arch_type = mdesc->nr;
    return mdesc;
}

// The logical CPU map from /cpus; without a usable node for the boot CPU
// the map set up by smp_setup_processor_id stays.
void __init arm_dt_init_cpu_maps(void)
{
    struct device_node *cpus = of_find_node_by_path("/cpus");
    if (!cpus)
        return;
    of_node_put(cpus);

    // More nodes than CPUs is reported by the map builder: keep one extra.
    u64 hwids[NR_CPUS + 1];
    unsigned int n = 0;
    struct device_node *cpu = nullptr;
    while (n < ARRAY_SIZE(hwids) && (cpu = of_get_next_cpu_node(cpu))) {
        int len;
        const u32 *reg = (const u32 *)of_get_property(cpu, "reg", &len);
        hwids[n++] = reg && len >= 4 ? __builtin_bswap32(reg[0]) : ~0ULL;
    }
    if (cpu)
        of_node_put(cpu);

    u32 mpidr = is_smp() ? read_cpuid_mpidr() & MPIDR_HWID_BITMASK : 0;
    u32 map[NR_CPUS];
    unsigned int count = arm_dt_build_cpu_map(hwids, n, mpidr, map);
    // "nr_cpus=" may have lowered nr_cpu_ids: the CPUs above it stay
    // impossible, so setup_nr_cpu_ids keeps the lower figure.
    for (unsigned int i = 0; i < count && i < nr_cpu_ids; i++) {
        set_cpu_possible(i, true);
        cpu_logical_map(i) = map[i];
        pr_debug("cpu logical map 0x%x\n", map[i]);
    }
}
