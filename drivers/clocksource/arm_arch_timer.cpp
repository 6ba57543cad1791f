// The ARMv7 generic timer: the system counter becomes the best clocksource
// ("arch_sys_counter") and sched_clock source, each CPU's compare timer its
// clock-event device ("arch_sys_timer"). The virtual timer is used when the
// kernel was entered below HYP, the physical one under HYP.
#define pr_fmt(fmt) "arch_timer: " fmt

#include <asm/arch_timer.h>
#include <asm/hwcap.h>
#include <asm/setup.h>
#include <asm/virt.h>
#include <norix/clockchips.h>
#include <norix/clocksource.h>
#include <norix/cpuhotplug.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/irq.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/log2.h>
#include <norix/of_irq.h>
#include <norix/of.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/sched_clock.h>
#include <norix/smp.h>
#include <norix/time.h>
#include <norix/timer_of.h>

#include "arm_arch_timer.h"

static unsigned arch_timers_present;
static u32 arch_timer_rate;
static int arch_timer_ppi[ARCH_TIMER_MAX_TIMER_PPI];
static enum arch_timer_ppi_nr arch_timer_uses_ppi = ARCH_TIMER_VIRT_PPI;
static bool arch_timer_c3stop;
static bool arch_counter_suspend_stop;
static bool evtstrm_enable = true;
static struct cpumask evtstrm_available;
static DEFINE_PER_CPU(u32, saved_cntkctl);
static struct clock_event_device *arch_timer_evt;

static const char *const arch_timer_ppi_names[ARCH_TIMER_MAX_TIMER_PPI] = {
    [ARCH_TIMER_PHYS_SECURE_PPI] = "sec-phys",
    [ARCH_TIMER_PHYS_NONSECURE_PPI] = "phys",
    [ARCH_TIMER_VIRT_PPI] = "virt",
    [ARCH_TIMER_HYP_PPI] = "hyp-phys",
    [ARCH_TIMER_HYP_VIRT_PPI] = "hyp-virt",
};

static int __init early_evtstrm_cfg(char *buf) { return kstrtobool(buf, &evtstrm_enable); }
early_param("clocksource.arm_arch_timer.evtstrm", early_evtstrm_cfg);

static u64 arch_counter_get_cntvct(void) { return __arch_counter_get_cntvct(); }
static u64 arch_counter_get_cntpct(void) { return __arch_counter_get_cntpct(); }

u64 (*arch_timer_read_counter)(void) = arch_counter_get_cntvct;

static u64 arch_counter_read(struct clocksource *cs) { return arch_timer_read_counter(); }
// The clocksource reads the counter it was set up with directly: every
// clock read of the tick and of the time readers pays no second call.
static u64 arch_counter_read_virt(struct clocksource *cs) { return __arch_counter_get_cntvct(); }
static u64 arch_counter_read_phys(struct clocksource *cs) { return __arch_counter_get_cntpct(); }
static u64 arch_counter_read_cc(const struct cyclecounter *cc) { return arch_timer_read_counter(); }

static struct clocksource clocksource_counter = {
    .read = arch_counter_read,
    .name = "arch_sys_counter",
    .rating = 400,
    .id = CSID_ARM_ARCH_COUNTER,
    .flags = CS_FLAG_CONTINUOUS,
};

static struct cyclecounter cyclecounter = {
    .read = arch_counter_read_cc,
};

// For a hypervisor layer; nothing reads it in this system.
static struct arch_timer_kvm_info arch_timer_kvm_info;

u32 arch_timer_get_rate(void) { return arch_timer_rate; }

bool arch_timer_evtstrm_available(void)
{
    return cpumask_test_cpu(raw_smp_processor_id(), &evtstrm_available);
}

struct arch_timer_kvm_info *arch_timer_get_kvm_info(void) { return &arch_timer_kvm_info; }

// Coprocessor timer operations.

static __always_inline irqreturn_t timer_handler(enum arch_timer_access access, struct clock_event_device *evt)
{
    u32 ctrl = arch_timer_reg_read_ctrl_cp15(access);

    if (!(ctrl & ARCH_TIMER_CTRL_IT_STAT))
        return IRQ_NONE;
    // Masked until reprogrammed: the level interrupt would fire again.
    ctrl |= ARCH_TIMER_CTRL_IT_MASK;
    arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
    evt->event_handler(evt);
    return IRQ_HANDLED;
}

static irqreturn_t arch_timer_handler_virt(int irq, void *dev_id)
{
    return timer_handler(ARCH_TIMER_VIRT_ACCESS, static_cast<struct clock_event_device *>(dev_id));
}

static irqreturn_t arch_timer_handler_phys(int irq, void *dev_id)
{
    return timer_handler(ARCH_TIMER_PHYS_ACCESS, static_cast<struct clock_event_device *>(dev_id));
}

static __always_inline int timer_shutdown(enum arch_timer_access access)
{
    u32 ctrl = arch_timer_reg_read_ctrl_cp15(access);

    ctrl &= ~ARCH_TIMER_CTRL_ENABLE;
    arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
    return 0;
}

static int arch_timer_shutdown_virt(struct clock_event_device *clk) { return timer_shutdown(ARCH_TIMER_VIRT_ACCESS); }
static int arch_timer_shutdown_phys(struct clock_event_device *clk) { return timer_shutdown(ARCH_TIMER_PHYS_ACCESS); }

static __always_inline void set_next_event(enum arch_timer_access access, unsigned long evt)
{
    u32 ctrl = arch_timer_reg_read_ctrl_cp15(access);
    u64 cnt;

    ctrl |= ARCH_TIMER_CTRL_ENABLE;
    ctrl &= ~ARCH_TIMER_CTRL_IT_MASK;
    if (access == ARCH_TIMER_PHYS_ACCESS)
        cnt = __arch_counter_get_cntpct();
    else
        cnt = __arch_counter_get_cntvct();
    arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CVAL, evt + cnt);
    arch_timer_reg_write_cp15(access, ARCH_TIMER_REG_CTRL, ctrl);
}

static int arch_timer_set_next_event_virt(unsigned long evt, struct clock_event_device *clk)
{
    set_next_event(ARCH_TIMER_VIRT_ACCESS, evt);
    return 0;
}

static int arch_timer_set_next_event_phys(unsigned long evt, struct clock_event_device *clk)
{
    set_next_event(ARCH_TIMER_PHYS_ACCESS, evt);
    return 0;
}

static void __arch_timer_setup(struct clock_event_device *clk)
{
    clk->features = CLOCK_EVT_F_ONESHOT;
    if (arch_timer_c3stop)
        clk->features |= CLOCK_EVT_F_STOPS_IN_IDLE;
    clk->name = "arch_sys_timer";
    clk->rating = 450;
    clk->cpumask = cpumask_of(smp_processor_id());
    clk->irq = arch_timer_ppi[arch_timer_uses_ppi];
    switch (arch_timer_uses_ppi) {
    case ARCH_TIMER_VIRT_PPI:
        clk->set_state_shutdown = arch_timer_shutdown_virt;
        clk->set_state_oneshot_stopped = arch_timer_shutdown_virt;
        clk->set_next_event = arch_timer_set_next_event_virt;
        break;
    default:
        clk->set_state_shutdown = arch_timer_shutdown_phys;
        clk->set_state_oneshot_stopped = arch_timer_shutdown_phys;
        clk->set_next_event = arch_timer_set_next_event_phys;
        break;
    }

    clk->set_state_shutdown(clk);
    clockevents_config_and_register(clk, arch_timer_rate, 0xf, 0xffffffff);
}

static void arch_timer_configure_evtstream(void)
{
    int divider = arch_timer_evtstream_divider(arch_timer_rate);
    u32 cntkctl = arch_timer_get_cntkctl();

    cntkctl &= ~ARCH_TIMER_EVT_TRIGGER_MASK;
    cntkctl |= ((u32)divider << ARCH_TIMER_EVT_TRIGGER_SHIFT) | ARCH_TIMER_VIRT_EVT_EN;
    arch_timer_set_cntkctl(cntkctl);
    elf_hwcap |= HWCAP_EVTSTRM;
    cpumask_set_cpu(smp_processor_id(), &evtstrm_available);
}

// User space may read the virtual counter (the vDSO time readers need it)
// and nothing else; the event stream starts off.
static void arch_counter_set_user_access(void)
{
    u32 cntkctl = arch_timer_get_cntkctl();

    cntkctl &= ~(ARCH_TIMER_USR_PT_ACCESS_EN | ARCH_TIMER_USR_VT_ACCESS_EN | ARCH_TIMER_USR_VCT_ACCESS_EN |
                 ARCH_TIMER_VIRT_EVT_EN | ARCH_TIMER_USR_PCT_ACCESS_EN);
    cntkctl |= ARCH_TIMER_USR_VCT_ACCESS_EN;
    arch_timer_set_cntkctl(cntkctl);
}

static u32 check_ppi_trigger(int irq)
{
    u32 flags = irq_get_trigger_type(irq);

    if (flags != IRQF_TRIGGER_HIGH && flags != IRQF_TRIGGER_LOW) {
        pr_warn("WARNING: Invalid trigger for IRQ%d, assuming level low\n", irq);
        pr_warn("WARNING: Please fix your firmware\n");
        flags = IRQF_TRIGGER_LOW;
    }
    return flags;
}

static int arch_timer_starting_cpu(unsigned int cpu)
{
    struct clock_event_device *clk = this_cpu_ptr(arch_timer_evt);
    u32 flags;

    __arch_timer_setup(clk);

    flags = check_ppi_trigger(arch_timer_ppi[arch_timer_uses_ppi]);
    enable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi], flags);

    if (arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]) {
        flags = check_ppi_trigger(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]);
        enable_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI], flags);
    }

    arch_counter_set_user_access();
    if (evtstrm_enable)
        arch_timer_configure_evtstream();
    return 0;
}

static int arch_timer_dying_cpu(unsigned int cpu)
{
    struct clock_event_device *clk = this_cpu_ptr(arch_timer_evt);

    cpumask_clear_cpu(smp_processor_id(), &evtstrm_available);
    pr_debug("disable IRQ%d cpu #%d\n", clk->irq, smp_processor_id());
    disable_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi]);
    if (arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI])
        disable_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]);
    clk->set_state_shutdown(clk);
    return 0;
}

// CPU low-power states lose CNTKCTL; it is kept across them.
int arch_timer_cpu_pm_notify(unsigned long action)
{
    if (action == CPU_PM_ENTER) {
        __this_cpu_write(saved_cntkctl, arch_timer_get_cntkctl());
        cpumask_clear_cpu(smp_processor_id(), &evtstrm_available);
    } else if (action == CPU_PM_ENTER_FAILED || action == CPU_PM_EXIT) {
        arch_timer_set_cntkctl(__this_cpu_read(saved_cntkctl));
        if (elf_hwcap & HWCAP_EVTSTRM)
            cpumask_set_cpu(smp_processor_id(), &evtstrm_available);
    }
    return 0;
}

static int __init arch_timer_register(void)
{
    int err, ppi;

    arch_timer_evt = alloc_percpu(struct clock_event_device);
    if (!arch_timer_evt)
        return -ENOMEM;

    ppi = arch_timer_ppi[arch_timer_uses_ppi];
    switch (arch_timer_uses_ppi) {
    case ARCH_TIMER_VIRT_PPI:
        err = request_percpu_irq(ppi, arch_timer_handler_virt, "arch_timer", arch_timer_evt);
        break;
    case ARCH_TIMER_PHYS_SECURE_PPI:
    case ARCH_TIMER_PHYS_NONSECURE_PPI:
        err = request_percpu_irq(ppi, arch_timer_handler_phys, "arch_timer", arch_timer_evt);
        if (!err && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI]) {
            ppi = arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI];
            err = request_percpu_irq(ppi, arch_timer_handler_phys, "arch_timer", arch_timer_evt);
            if (err)
                free_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_SECURE_PPI], arch_timer_evt);
        }
        break;
    case ARCH_TIMER_HYP_PPI:
        err = request_percpu_irq(ppi, arch_timer_handler_phys, "arch_timer", arch_timer_evt);
        break;
    default:
        err = -EINVAL;
        break;
    }

    if (err) {
        pr_err("can't register interrupt %d (%d)\n", ppi, err);
        goto out_free;
    }

    // The start-up callback runs at once on this CPU.
    err = cpuhp_setup_state(CPUHP_AP_ARM_ARCH_TIMER_STARTING, "clockevents/arm/arch_timer:starting",
                            arch_timer_starting_cpu, arch_timer_dying_cpu);
    if (err)
        goto out_free_irq;
    return 0;

out_free_irq:
    free_percpu_irq(arch_timer_ppi[arch_timer_uses_ppi], arch_timer_evt);
    if (arch_timer_uses_ppi == ARCH_TIMER_PHYS_SECURE_PPI && arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI])
        free_percpu_irq(arch_timer_ppi[ARCH_TIMER_PHYS_NONSECURE_PPI], arch_timer_evt);
out_free:
    free_percpu(arch_timer_evt);
    arch_timer_evt = nullptr;
    return err;
}

static void arch_timer_banner(unsigned type)
{
    pr_info("%s%s%s timer(s) running at %lu.%02luMHz (%s%s%s).\n", type & ARCH_TIMER_TYPE_CP15 ? "cp15" : "",
            type == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM) ? " and " : "", type & ARCH_TIMER_TYPE_MEM ? "mmio" : "",
            (unsigned long)arch_timer_rate / 1000000, (unsigned long)(arch_timer_rate / 10000) % 100,
            type & ARCH_TIMER_TYPE_CP15 ? (arch_timer_uses_ppi == ARCH_TIMER_VIRT_PPI) ? "virt" : "phys" : "",
            type == (ARCH_TIMER_TYPE_CP15 | ARCH_TIMER_TYPE_MEM) ? "/" : "", type & ARCH_TIMER_TYPE_MEM ? "virt" : "");
}

// Registers the delay-loop timer; -ENXIO without a rate.
static struct delay_timer arch_delay_timer;

static unsigned long arch_timer_read_counter_long(void) { return (unsigned long)arch_timer_read_counter(); }

static int __init arch_timer_arch_init(void)
{
    u32 rate = arch_timer_get_rate();

    if (rate == 0)
        return -ENXIO;
    arch_delay_timer.read_current_timer = arch_timer_read_counter_long;
    arch_delay_timer.freq = rate;
    register_current_timer_delay(&arch_delay_timer);
    return 0;
}

static int __init arch_timer_common_init(void)
{
    unsigned int width;
    u64 start_count;

    arch_timer_banner(arch_timers_present);

    if (arch_timer_uses_ppi == ARCH_TIMER_VIRT_PPI) {
        arch_timer_read_counter = arch_counter_get_cntvct;
        clocksource_counter.read = arch_counter_read_virt;
    } else {
        arch_timer_read_counter = arch_counter_get_cntpct;
        clocksource_counter.read = arch_counter_read_phys;
    }
    clocksource_counter.vdso_clock_mode = VDSO_CLOCKMODE_ARCHTIMER;

    width = arch_timer_counter_width(arch_timer_rate);
    clocksource_counter.mask = CLOCKSOURCE_MASK(width);
    cyclecounter.mask = CLOCKSOURCE_MASK(width);

    if (!arch_counter_suspend_stop)
        clocksource_counter.flags |= CS_FLAG_NONSTOP;

    start_count = arch_timer_read_counter();
    clocksource_register_hz(&clocksource_counter, arch_timer_rate);
    cyclecounter.mult = clocksource_counter.mult;
    cyclecounter.shift = clocksource_counter.shift;
    timecounter_init(&arch_timer_kvm_info.timecounter, &cyclecounter, start_count);

    sched_clock_register(arch_timer_read_counter, width, arch_timer_rate);

    return arch_timer_arch_init();
}

static void __init arch_timer_of_configure_rate(u32 rate, struct device_node *np)
{
    // Already set by the other kind of timer.
    if (arch_timer_rate)
        return;

    if (of_property_read_u32(np, "clock-frequency", &arch_timer_rate))
        arch_timer_rate = rate;

    if (!arch_timer_rate)
        pr_warn("frequency not available\n");
    else
        WARN_ON(arch_timer_rate < 1000000);
}

static int __init arch_timer_of_init(struct device_node *np)
{
    int i, irq, ret;
    u32 rate;
    bool has_names;

    if (arch_timers_present & ARCH_TIMER_TYPE_CP15) {
        pr_warn("multiple nodes in dt, skipping\n");
        return 0;
    }
    arch_timers_present |= ARCH_TIMER_TYPE_CP15;

    has_names = of_has_property(np, "interrupt-names");
    for (i = ARCH_TIMER_PHYS_SECURE_PPI; i < ARCH_TIMER_MAX_TIMER_PPI; i++) {
        int index = i;

        if (has_names)
            index = of_property_match_string(np, "interrupt-names", arch_timer_ppi_names[i]);
        irq = index < 0 ? 0 : (int)irq_of_parse_and_map(np, index);
        if (irq > 0)
            arch_timer_ppi[i] = irq;
    }
    arch_timer_kvm_info.virtual_irq = arch_timer_ppi[ARCH_TIMER_VIRT_PPI];

    rate = arch_timer_get_cntfrq();
    arch_timer_of_configure_rate(rate, np);

    arch_timer_c3stop = !of_has_property(np, "always-on");

    if (of_has_property(np, "arm,cpu-registers-not-fw-configured"))
        arch_timer_uses_ppi = ARCH_TIMER_PHYS_SECURE_PPI;
    else if ((!is_hyp_mode_available() || is_hyp_mode_mismatched()) && arch_timer_ppi[ARCH_TIMER_VIRT_PPI])
        arch_timer_uses_ppi = ARCH_TIMER_VIRT_PPI;
    else
        arch_timer_uses_ppi = ARCH_TIMER_PHYS_SECURE_PPI;

    if (!arch_timer_ppi[arch_timer_uses_ppi]) {
        pr_err("No interrupt available, giving up\n");
        return -EINVAL;
    }

    arch_counter_suspend_stop = of_has_property(np, "arm,no-tick-in-suspend");

    ret = arch_timer_register();
    if (ret)
        return ret;

    // A memory-mapped frame would finish the probe; none is described.
    return arch_timer_common_init();
}
TIMER_OF_DECLARE(armv8_arch_timer, "arm,armv8-timer", arch_timer_of_init);
TIMER_OF_DECLARE(armv7_arch_timer, "arm,armv7-timer", arch_timer_of_init);
