// Secondary CPUs: starting one through the board's operations and taking
// it from secondary_startup to its idle loop, the inter-processor
// interrupts, stopping the other CPUs, and taking a CPU down for hotplug.
#include <asm/smp.h>
#include <asm/smp_ops.h>
#include <asm/smp_plat.h>
#include <asm/cacheflush.h>
#include <asm/cputype.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/traps_entry.h>
#include <asm/virt.h>
#include <norix/bug.h>
#include <norix/clockchips.h>
#include <norix/completion.h>
#include <norix/cpu.h>
#include <norix/delay.h>
#include <norix/errno.h>
#include <norix/hardirq.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/irq.h>
#include <norix/irq_work.h>
#include <norix/irqdesc.h>
#include <norix/jiffies.h>
#include <norix/irq_regs.h>
#include <norix/nmi.h>
#include <norix/sched/task.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/string.h>
#include <norix/topology.h>

struct cpuinfo_arm {
    u32 cpuid;
    unsigned int loops_per_jiffy;
};

void check_other_bugs(void);
void idle_task_exit(void);
void irq_migrate_all_off_this_cpu(void);

static inline void local_fiq_enable(void) { __asm__ __volatile__("cpsie f" ::: "memory", "cc"); }
static inline void local_fiq_disable(void) { __asm__ __volatile__("cpsid f" ::: "memory", "cc"); }
static inline void local_abt_enable(void) { __asm__ __volatile__("cpsie a" ::: "memory", "cc"); }

// Read by secondary_startup with the MMU off.
struct secondary_data secondary_data;

static struct smp_operations smp_ops __ro_after_init;

void __init smp_set_ops(const struct smp_operations *ops)
{
    if (ops)
        smp_ops = *ops;
}

void __init smp_init_cpus(void)
{
    if (smp_ops.smp_init_cpus)
        smp_ops.smp_init_cpus();
}

static DECLARE_COMPLETION(cpu_running);

extern pmdval_t *idmap_pgd;

int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
    int ret;

    if (!smp_ops.smp_boot_secondary)
        return -ENOSYS;

    secondary_data.stack = (char *)idle->stack + THREAD_SIZE - 8;
    secondary_data.pgdir = __pa(idmap_pgd);
    secondary_data.swapper_pg_dir = __pa(swapper_pg_dir);
    secondary_data.task = idle;
    // The new CPU reads this with its MMU and caches off.
    __cpuc_flush_dcache_area(&secondary_data, sizeof(secondary_data));

    ret = smp_ops.smp_boot_secondary(cpu, idle);
    if (ret == 0) {
        // At most a second for the CPU to come online.
        wait_for_completion_timeout(&cpu_running, msecs_to_jiffies(1000));
        if (!cpu_online(cpu)) {
            pr_crit("CPU%u: failed to come online\n", cpu);
            ret = -EIO;
        }
    } else {
        pr_err("CPU%u: failed to boot: %d\n", cpu, ret);
    }

    memset(&secondary_data, 0, sizeof(secondary_data));
    return ret;
}

// ---- IPIs ----

static const char *ipi_types[NR_IPI] = {
    "CPU wakeup interrupts", "Timer broadcast interrupts", "Rescheduling interrupts", "Function call interrupts",
    "CPU stop interrupts",   "IRQ work interrupts",        "completion interrupts",
};

static int ipi_irq_base __ro_after_init;
static int nr_ipi __ro_after_init = NR_IPI;
static struct irq_desc *ipi_desc[MAX_IPI] __ro_after_init;
static DEFINE_PER_CPU(struct completion *, cpu_completion);
static DEFINE_PER_CPU(struct cpuinfo_arm, cpu_data);
static DEFINE_RAW_SPINLOCK(stop_lock);

static void ipi_setup(int cpu)
{
    if (WARN_ON_ONCE(!ipi_irq_base))
        return;
    for (int i = 0; i < nr_ipi; i++)
        enable_percpu_irq(ipi_irq_base + i, 0);
}

static void ipi_teardown(int cpu)
{
    if (WARN_ON_ONCE(!ipi_irq_base))
        return;
    for (int i = 0; i < nr_ipi; i++)
        disable_percpu_irq(ipi_irq_base + i);
}

static void ipi_cpu_stop(unsigned int cpu)
{
    local_fiq_disable();
    if (system_state <= SYSTEM_RUNNING) {
        raw_spin_lock(&stop_lock);
        pr_crit("CPU%u: stopping\n", cpu);
        dump_stack();
        raw_spin_unlock(&stop_lock);
    }
    set_cpu_online(cpu, false);
    while (1) {
        cpu_relax();
        wfe();
    }
}

static void ipi_complete(unsigned int cpu)
{
    complete(per_cpu(cpu_completion, cpu));
}

int register_ipi_completion(struct completion *completion, int cpu)
{
    per_cpu(cpu_completion, cpu) = completion;
    return IPI_COMPLETION;
}


static void do_handle_IPI(int ipinr)
{
    unsigned int cpu = smp_processor_id();

    switch (ipinr) {
    case IPI_WAKEUP:
        break;
    case IPI_TIMER:
        tick_receive_broadcast();
        break;
    case IPI_RESCHEDULE:
        // The return path checks TIF_NEED_RESCHED.
        break;
    case IPI_CALL_FUNC:
        generic_smp_call_function_single_interrupt();
        break;
    case IPI_CPU_STOP:
        ipi_cpu_stop(cpu);
        break;
    case IPI_IRQ_WORK:
        irq_work_run();
        break;
    case IPI_COMPLETION:
        ipi_complete(cpu);
        break;
    case IPI_CPU_BACKTRACE:
        nmi_cpu_backtrace(get_irq_regs());
        break;
    default:
        pr_crit("CPU%u: Unknown IPI message 0x%x\n", cpu, ipinr);
        break;
    }
}

static irqreturn_t ipi_handler(int irq, void *data)
{
    do_handle_IPI(irq - ipi_irq_base);
    return IRQ_HANDLED;
}

void handle_IPI(int ipinr, struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    do_handle_IPI(ipinr);
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_cross_call(const struct cpumask *target, unsigned int ipinr)
{
    struct irq_data *data = irq_desc_get_irq_data(ipi_desc[ipinr]);
    irq_data_get_irq_chip(data)->ipi_send_mask(data, target);
}

void __init set_smp_ipi_range(int ipi_base, int n)
{
    WARN_ON(n < MAX_IPI);
    nr_ipi = n < MAX_IPI ? n : MAX_IPI;

    for (int i = 0; i < nr_ipi; i++) {
        int err = request_percpu_irq(ipi_base + i, ipi_handler, "IPI", &cpu_data);
        WARN(err, "Could not request IPI %d as IRQ %d (%d)\n", i, ipi_base + i, err);
        ipi_desc[i] = irq_to_desc(ipi_base + i);
        // Listed with the IPI counts, not as an ordinary interrupt.
        irq_set_status_flags(ipi_base + i, IRQ_HIDDEN);
    }
    ipi_irq_base = ipi_base;
    ipi_setup(smp_processor_id());
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask) { smp_cross_call(mask, IPI_CALL_FUNC); }
void arch_send_call_function_single_ipi(int cpu) { smp_cross_call(cpumask_of(cpu), IPI_CALL_FUNC); }
void arch_send_wakeup_ipi_mask(const struct cpumask *mask) { smp_cross_call(mask, IPI_WAKEUP); }
void arch_smp_send_reschedule(int cpu) { smp_cross_call(cpumask_of(cpu), IPI_RESCHEDULE); }
void tick_broadcast(const struct cpumask *mask) { smp_cross_call(mask, IPI_TIMER); }

bool arch_irq_work_has_interrupt(void) { return ipi_irq_base != 0; }

void arch_irq_work_raise(void)
{
    if (arch_irq_work_has_interrupt())
        smp_cross_call(cpumask_of(smp_processor_id()), IPI_IRQ_WORK);
}

void smp_send_stop(void)
{
    struct cpumask mask;

    cpumask_copy(&mask, cpu_online_mask);
    cpumask_clear_cpu(smp_processor_id(), &mask);
    if (!cpumask_empty(&mask))
        smp_cross_call(&mask, IPI_CPU_STOP);

    // Up to a second for the others to stop.
    unsigned long timeout = USEC_PER_SEC;
    while (num_online_cpus() > 1 && timeout--)
        udelay(1);
    if (num_online_cpus() > 1)
        pr_warn("SMP: failed to stop secondary CPUs\n");
}

// A CPU that lost the race to panic.
void panic_smp_self_stop(void)
{
    set_cpu_online(smp_processor_id(), false);
    while (1)
        cpu_relax();
}

// ---- Bring-up ----

static void smp_store_cpu_info(unsigned int cpuid)
{
    struct cpuinfo_arm *cpu_info = &per_cpu(cpu_data, cpuid);
    cpu_info->loops_per_jiffy = loops_per_jiffy;
    cpu_info->cpuid = read_cpuid_id();
    store_cpu_topology(cpuid);
}

// The new CPU, on its idle task's stack, MMU on.
extern "C" void secondary_start_kernel(struct task_struct *idle)
{
    // TPIDRURO: the current task, which also says which CPU this is.
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 3" : : "r"(idle) : "memory");
    unsigned int cpu = smp_processor_id();
    local_flush_bp_all();
    local_flush_tlb_all();

    cpu_init();
    if (smp_ops.smp_secondary_init)
        smp_ops.smp_secondary_init(cpu);

    // Interrupts stay off until the CPU is online and the boot CPU knows.
    notify_cpu_starting(cpu);
    ipi_setup(cpu);
    calibrate_delay();
    smp_store_cpu_info(cpu);
    set_cpu_online(cpu, true);
    check_other_bugs();
    complete(&cpu_running);

    local_irq_enable();
    local_fiq_enable();
    local_abt_enable();

    cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

void __init smp_prepare_boot_cpu(void)
{
    // TPIDRPRW: the boot CPU's per-CPU offset, now that the areas exist.
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 4" : : "r"(per_cpu_offset(smp_processor_id())) : "memory");
}

void __init smp_prepare_cpus(unsigned int max_cpus)
{
    unsigned int ncores = num_possible_cpus();

    init_cpu_topology();
    smp_store_cpu_info(smp_processor_id());
    if (max_cpus > ncores)
        max_cpus = ncores;
    if (ncores > 1 && max_cpus) {
        init_cpu_present(cpu_possible_mask);
        if (smp_ops.smp_prepare_cpus)
            smp_ops.smp_prepare_cpus(max_cpus);
    }
}

void __init smp_cpus_done(unsigned int max_cpus)
{
    unsigned long bogosum = 0;
    int cpu;

    for_each_online_cpu(cpu)
        bogosum += per_cpu(cpu_data, cpu).loops_per_jiffy;
    pr_info("SMP: Total of %d processors activated (%lu.%02lu BogoMIPS).\n", num_online_cpus(), bogosum / (500000 / HZ),
            (bogosum / (5000 / HZ)) % 100);
    hyp_mode_check();
}

// ---- Hotplug ----

bool platform_can_secondary_boot(void) { return smp_ops.smp_boot_secondary != nullptr; }
bool platform_can_cpu_hotplug(void) { return smp_ops.cpu_kill != nullptr; }

bool platform_can_hotplug_cpu(unsigned int cpu)
{
    if (!smp_ops.cpu_die)
        return false;
    if (smp_ops.cpu_can_disable)
        return smp_ops.cpu_can_disable(cpu);
    // CPU 0 may be the only one able to take some interrupts.
    return cpu != 0;
}

// On the dying CPU, interrupts off, inside stop_machine.
int __cpu_disable(void)
{
    unsigned int cpu = smp_processor_id();

    if (smp_ops.cpu_disable) {
        int ret = smp_ops.cpu_disable(cpu);
        if (ret)
            return ret;
    }
    remove_cpu_topology(cpu);
    set_cpu_online(cpu, false);
    ipi_teardown(cpu);
    irq_migrate_all_off_this_cpu();
    // Nothing of this CPU may stay only in its caches or TLB.
    flush_cache_louis();
    local_flush_tlb_all();
    return 0;
}

// On a surviving CPU once the dying one reported death.
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
    clear_tasks_mm_cpumask(cpu);
    if (smp_ops.cpu_kill && !smp_ops.cpu_kill(cpu))
        pr_err("CPU%u: unable to kill\n", cpu);
}

// The dying CPU's idle task, as its last act.
void arch_cpu_idle_dead(void)
{
    unsigned int cpu = smp_processor_id();

    idle_task_exit();
    local_irq_disable();
    // Everything this CPU wrote must reach memory before it reports death.
    flush_cache_louis();
    cpuhp_ap_report_dead();
    flush_cache_louis();

    if (smp_ops.cpu_die)
        smp_ops.cpu_die(cpu);

    pr_warn("CPU%u: smp_ops.cpu_die() returned, trying to resuscitate\n", cpu);
    // Restart in secondary_start_kernel on a fresh idle stack.
    __asm__ __volatile__("mov sp, %0\n"
                         "mov fp, #0\n"
                         "mov r0, %1\n"
                         "b secondary_start_kernel"
                         :
                         : "r"((char *)current->stack + THREAD_SIZE - 8), "r"(current)
                         : "r0");
    __builtin_unreachable();
}
