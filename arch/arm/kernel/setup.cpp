// Processor and machine set-up: the first architecture code start_kernel
// runs.
#include <norix/panic.h>
#include <asm/traps_entry.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/early_ioremap.h>
#include <norix/memblock.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/cputype.h>
#include <asm/fixmap.h>
#include <asm/hwcap.h>
#include <asm/mach/arch.h>
#include <asm/mach/map.h>
#include <asm/memory.h>
#include <asm/proc-fns.h>
#include <asm/processor.h>
#include <asm/procinfo.h>
#include <asm/setup.h>
#include <norix/utsname.h>
#include <asm/smp_plat.h>
#include <norix/psci.h>
#include <asm/smp_ops.h>
#include <asm/tlbflush.h>
#include <asm/virt.h>
#include "cpuid.h"

void parse_early_param(void);

// Published by the boot code (__mmap_switched).
unsigned int processor_id;
unsigned int __machine_arch_type;
unsigned int __atags_pointer;
unsigned int cr_alignment;

int __cpu_architecture __read_mostly = CPU_ARCH_UNKNOWN;
const char *cpu_name __ro_after_init;
const char *machine_name __ro_after_init;
const struct machine_desc *machine_desc __ro_after_init;
unsigned int elf_hwcap __ro_after_init;
unsigned int elf_hwcap2 __ro_after_init;
unsigned int cacheid __read_mostly;
char elf_platform[8] __ro_after_init;
char cmd_line[COMMAND_LINE_SIZE];

struct processor processor __ro_after_init;
struct cpu_tlb_fns cpu_tlb __ro_after_init;
struct cpu_user_fns cpu_user __ro_after_init;
struct cpu_cache_fns cpu_cache __ro_after_init;

u32 __cpu_logical_map[NR_CPUS] = { [0 ... NR_CPUS - 1] = MPIDR_INVALID };

int cpu_architecture(void)
{
    BUG_ON(__cpu_architecture == CPU_ARCH_UNKNOWN);
    return __cpu_architecture;
}

void early_print(const char *fmt, ...)
{
    char buf[256];
    va_list ap;

    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk("%s", buf);
}

void __init smp_setup_processor_id(void)
{
    u32 mpidr = is_smp() ? read_cpuid_mpidr() & MPIDR_HWID_BITMASK : 0;
    u32 cpu = MPIDR_AFFINITY_LEVEL(mpidr, 0);

    // The boot CPU is logical 0; whichever logical number it would have had
    // takes the place it leaves.
    cpu_logical_map(0) = cpu;
    for (unsigned int i = 1; i < NR_CPUS; i++)
        cpu_logical_map(i) = i == cpu ? 0 : i;

    // TPIDRPRW: this CPU's per-CPU offset, 0 until the areas are set up.
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 4" : : "r"(0) : "memory");

    pr_info("Booting Norix on physical CPU 0x%x\n", mpidr);
}

static const struct proc_info_list *__init lookup_processor(u32 midr)
{
    const struct proc_info_list *list = lookup_processor_type(midr);

    if (!list) {
        pr_err("CPU%u: configuration botched (ID %08x), CPU halted\n", raw_smp_processor_id(), midr);
        for (;;)
            cpu_relax();
    }
    return list;
}

static struct arm_id_regs __init read_id_regs(u32 midr)
{
    struct arm_id_regs r = {};

    r.midr = midr;
    if ((midr & 0x000f0000) != 0x000f0000)
        return r;
    r.mmfr0 = read_id_mmfr0();
    r.isar0 = read_id_isar0();
    r.isar3 = read_id_isar3();
    r.isar4 = read_id_isar4();
    r.isar5 = read_id_isar5();
    r.isar6 = read_id_isar6();
    r.pfr2 = read_id_pfr2();
    return r;
}

// Make freshly written instructions visible to instruction fetch.
static void __init sync_icache_range(unsigned long start, unsigned long end)
{
    for (unsigned long a = start & ~31UL; a < end; a += 32)
        __asm__ __volatile__("mcr p15, 0, %0, c7, c11, 1" : : "r"(a) : "memory"); // DCCMVAU
    __asm__ __volatile__("dsb ish" ::: "memory");
    for (unsigned long a = start & ~31UL; a < end; a += 32)
        __asm__ __volatile__("mcr p15, 0, %0, c7, c5, 1" : : "r"(a) : "memory"); // ICIMVAU
    __asm__ __volatile__("mcr p15, 0, %0, c7, c1, 6\n\t" // BPIALLIS
                         "dsb ish\n\t"
                         "isb"
                         :
                         : "r"(0)
                         : "memory");
}

extern "C" char __aeabi_uidiv[], __aeabi_idiv[];

// With hardware divide the library helpers become the instruction itself.
static void __init patch_aeabi_idiv(void)
{
    if (!(elf_hwcap & HWCAP_IDIVA))
        return;

    pr_info("CPU: div instructions available: patching division code\n");

    u32 *fn = (u32 *)__aeabi_uidiv;
    fn[0] = 0xe730f110; // udiv r0, r0, r1
    fn[1] = 0xe12fff1e; // bx lr
    sync_icache_range((unsigned long)fn, (unsigned long)(fn + 2));

    fn = (u32 *)__aeabi_idiv;
    fn[0] = 0xe710f110; // sdiv r0, r0, r1
    fn[1] = 0xe12fff1e;
    sync_icache_range((unsigned long)fn, (unsigned long)(fn + 2));
}

static void __init cacheid_init(void)
{
    u32 ccsidr = 0;
    u32 ctr = read_cpuid_cachetype();
    int arch = cpu_architecture();

    if (arch >= CPU_ARCH_ARMv6 && ((ctr >> 29) & 7) == 4) {
        __asm__ __volatile__("mcr p15, 2, %1, c0, c0, 0\n\t" // CSSELR: L1 instruction
                             "isb\n\t"
                             "mrc p15, 1, %0, c0, c0, 0" // CCSIDR
                             : "=r"(ccsidr)
                             : "r"(1)
                             : "memory");
    }
    cacheid = arm_cacheid(arch, ctr, ccsidr);
    pr_info("CPU: %s data cache, %s instruction cache\n", arm_dcache_name(cacheid), arm_icache_name(cacheid));
}

void __init setup_processor(void)
{
    u32 midr = read_cpuid_id();
    const struct proc_info_list *list = lookup_processor(midr);
    struct arm_id_regs ids = read_id_regs(midr);

    cpu_name = list->cpu_name;
    __cpu_architecture = arm_cpu_arch(midr, ids.mmfr0);

    processor = *list->proc;
    cpu_tlb = *list->tlb;
    if (list->user)
        cpu_user = *list->user;
    cpu_cache = *list->cache;

    pr_info("CPU: %s [%08x] revision %d (ARMv%s), cr=%08lx\n", cpu_name, midr, midr & 15,
            arm_arch_name(__cpu_architecture), (unsigned long)read_sctlr());

    // The UTS machine field: "armv7l" (little-endian).
    snprintf(init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), "%s%c", list->arch_name, 'l');
    snprintf(elf_platform, sizeof(elf_platform), "%s%c", list->elf_name, 'l');
    elf_hwcap = list->elf_hwcap;

    if (__cpu_architecture >= CPU_ARCH_ARMv7)
        arm_cpuid_hwcaps(&ids, &elf_hwcap, &elf_hwcap2);
    patch_aeabi_idiv();

    init_default_cache_policy(list->__cpu_mm_mmu_flags);
    // Hook: the Cortex-A15 erratum 798181 check comes with the SMP code.

    elf_hwcap = arm_hwcap_fixup(elf_hwcap, &ids);

    cacheid_init();
    cpu_init();
}

// At most COMMAND_LINE_SIZE - 1 characters; always terminated.
static void __init copy_cmdline(char *dst, const char *src)
{
    size_t n = strnlen(src, COMMAND_LINE_SIZE - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Boot self-check of the hypervisor stub's call interface, asked for with
// "hyp_selftest": a stub left behind by a HYP-mode entry must answer the
// set-vectors call with its refusal and return to the caller.
static bool hyp_selftest_enabled __initdata;

static int __init early_hyp_selftest(char *arg)
{
    hyp_selftest_enabled = true;
    return 0;
}
early_param("hyp_selftest", early_hyp_selftest);

static void __init hyp_selftest(void)
{
    if (!hyp_selftest_enabled)
        return;
    // Without a stub the call instruction is undefined in SVC mode.
    if (!is_hyp_mode_available()) {
        pr_info("hyp selftest: no stub (entered in SVC mode)\n");
        return;
    }
    unsigned long answer = __hyp_set_vectors(0);
    if (answer == HVC_STUB_ERR)
        pr_info("hyp selftest: passed\n");
    else
        pr_err("hyp selftest: FAILED: set-vectors call answered 0x%lx\n", answer);
}

void request_standard_resources(const struct machine_desc *mdesc);

void __init setup_arch(char **cmdline_p)
{
    const struct machine_desc *mdesc = nullptr;
    void *atags_vaddr = nullptr;

    // stext mapped the 2 MiB around the boot pointer at FDT_FIXED_BASE.
    if (__atags_pointer)
        atags_vaddr = (void *)(FDT_FIXED_BASE + (__atags_pointer & ((1UL << 20) - 1)));

    setup_processor();
    if (atags_vaddr) {
        mdesc = setup_machine_fdt(atags_vaddr);
        if (mdesc) {
            // The header's total size, big-endian, covers the whole blob.
            u32 totalsize = __builtin_bswap32(((const u32 *)atags_vaddr)[1]);
            memblock_reserve(__atags_pointer, totalsize);
        }
    }
    if (!mdesc) {
        early_print("no ATAGS support: can't continue\n");
        for (;;)
            cpu_relax();
    }

    machine_desc = mdesc;
    machine_name = mdesc->name;
    dump_stack_set_arch_desc("%s", machine_name);
    // Hook: the machine's
    // reboot_mode (unless REBOOT_HARD) into the global reboot mode, when
    // those exist; setup_initial_init_mm(_text, _etext, _edata, _end) once
    // init_mm exists.

    copy_cmdline(cmd_line, boot_command_line);
    *cmdline_p = cmd_line;

    early_fixmap_init();
    early_ioremap_init();
    parse_early_param();

    // No zone is limited to a DMA window on this system: setup_dma_zone
    // has nothing to do.
    early_mm_init(mdesc);
    adjust_lowmem_bounds();
    arm_memblock_init(mdesc);
    // The reservations may have changed what the first bank looks like.
    adjust_lowmem_bounds();
    early_ioremap_reset();
    paging_init(mdesc);

    request_standard_resources(mdesc);
    // Hook: the machine's restart hook (register_restart_handler).

    unflatten_device_tree();

    arm_dt_init_cpu_maps();
    // A board without PSCI (or with a broken node) boots on CPU 0 alone.
    psci_dt_init();
    if (is_smp()) {
        if (psci_smp_available())
            smp_set_ops(&psci_smp_ops);
        smp_init_cpus();
        // Hook: smp_build_mpidr_hash().
    }

    if (!is_smp())
        hyp_mode_check();
    hyp_selftest();

    if (mdesc->init_early)
        mdesc->init_early();
}

void hyp_mode_check(void)
{
    sync_boot_mode();
    if (is_hyp_mode_available()) {
        pr_info("CPU: All CPU(s) started in HYP mode.\n");
        pr_info("CPU: Virtualization extensions available.\n");
    } else if (is_hyp_mode_mismatched()) {
        pr_warn("CPU: WARNING: CPU(s) started in wrong/inconsistent modes (primary CPU mode 0x%x)\n",
                __boot_cpu_mode & 0x1f);
        pr_warn("CPU: This may indicate a broken bootloader or firmware.\n");
    } else {
        pr_info("CPU: All CPU(s) started in SVC mode.\n");
    }
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
    return phys_id == cpu_logical_map(cpu);
}
