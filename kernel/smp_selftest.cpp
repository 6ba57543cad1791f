// Boot self-check of the second CPU, run only with "smp_selftest" on the
// command line: once smp_init has brought CPU 1 up, function calls and
// irq_work cross between the CPUs both ways, then threads on both CPUs
// wake each other, move, contend for locks and stop the machine
// (smp_selftest_threads.cpp). "smp_selftest=panic" panics
// afterwards on CPU 0, which stops CPU 1; "smp_selftest=hotplug" first takes
// CPU 1 down and up three times, then once more with threads on it.
#include <norix/cpu.h>
#include <norix/delay.h>
#include <norix/init.h>
#include <norix/irq_work.h>
#include <norix/kernel.h>
#include <norix/panic.h>
#include <norix/sched/attr.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include <norix/string.h>
#include <asm/smp_ops.h>
#include "smp_selftest.h"

static bool smp_selftest_enabled;
static bool smp_selftest_panic;
static bool smp_selftest_hotplug;

static int __init early_smp_selftest(char *arg)
{
    smp_selftest_enabled = true;
    smp_selftest_panic = arg && !strcmp(arg, "panic");
    smp_selftest_hotplug = arg && !strcmp(arg, "hotplug");
    return 0;
}
early_param("smp_selftest", early_smp_selftest);

static volatile int ran_on = -1;
static volatile int back_on = -1;
static volatile int work_on = -1;

static void back_on_cpu0(void *info) { back_on = smp_processor_id(); }
static call_single_data_t back_csd = CSD_INIT(back_on_cpu0, nullptr);

static void work_fn(struct irq_work *work) { work_on = smp_processor_id(); }
static struct irq_work cross_work = IRQ_WORK_INIT_HARD(work_fn);

// On CPU 1, in its call-function interrupt: answer CPU 0 with an
// asynchronous call and an irq_work.
static void on_cpu1(void *info)
{
    ran_on = smp_processor_id();
    smp_call_function_single_async(0, &back_csd);
    irq_work_queue_on(&cross_work, 0);
}

static bool wait_for(volatile int *v, int want)
{
    for (int i = 0; i < 1000 && *v != want; i++)
        mdelay(1);
    return *v == want;
}

static int __init smp_selftest(void)
{
    if (!smp_selftest_enabled)
        return 0;
    // smp_init has brought up what the board, the firmware and the command
    // line allow.
    if (!cpu_online(1)) {
        pr_info("smp_selftest: one CPU, nothing to check\n");
        return 0;
    }

    if (smp_selftest_hotplug) {
        for (int i = 0; i < 3; i++) {
            int down = cpu_down(1);
            bool gone = !cpu_online(1);
            int up = cpu_up(1, CPUHP_ONLINE);
            if (down || !gone || up || !cpu_online(1)) {
                pr_err("smp_selftest: FAILED: cpu_down %d, cpu_up %d\n", down, up);
                return 0;
            }
        }
        const char *failure = smp_selftest_busy_down();
        if (failure) {
            pr_err("smp_selftest: FAILED: %s\n", failure);
            return 0;
        }
    }

    smp_call_function_single(1, on_cpu1, nullptr, 1);
    bool ok = ran_on == 1;
    ok &= wait_for(&back_on, 0);
    ok &= wait_for(&work_on, 0);
    if (!ok) {
        pr_err("smp_selftest: FAILED: call on %d, answer on %d, irq_work on %d\n", ran_on, back_on, work_on);
        return 0;
    }
    const char *failure = smp_selftest_threads();
    if (failure) {
        pr_err("smp_selftest: FAILED: %s\n", failure);
        return 0;
    }
    pr_info("smp_selftest: passed\n");

    if (smp_selftest_panic) {
        // PID 1 may run on either CPU: the panic is to come from CPU 0.
        set_cpus_allowed_ptr(current, cpumask_of(0));
        panic("smp_selftest");
    }
    return 0;
}
late_initcall(smp_selftest);
