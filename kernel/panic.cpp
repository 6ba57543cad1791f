// Panic and warnings, in their first form: the report and the console
// flush. Notifiers, log dumpers, stopping the other CPUs, stack dumps and
// the timed restart join as their subsystems arrive.
#include <norix/kernel.h>
#include <norix/console.h>
#include <norix/smp.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/processor.h>

#define PANIC_CPU_INVALID -1

int panic_cpu = PANIC_CPU_INVALID;
int oops_in_progress;
int panic_timeout;
int panic_on_warn;
unsigned long tainted_mask;

// Parks a CPU that lost the race to panic; the architecture provides its
// own version.
__weak void panic_smp_self_stop(void)
{
    for (;;)
        cpu_relax();
}

static void bust_spinlocks(int yes)
{
    if (yes)
        ++oops_in_progress;
    else if (--oops_in_progress == 0)
        console_unblank();
}

void add_taint(unsigned int flag, int lockdep_ok)
{
    (void)lockdep_ok;
    __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_RELAXED);
}

void panic(const char *fmt, ...)
{
    static char buf[1024];
    va_list args;
    int this_cpu, old_cpu = PANIC_CPU_INVALID;

    // A warning on the panic path must not panic again.
    if (panic_on_warn)
        panic_on_warn = 0;

    local_irq_disable();
    preempt_disable_notrace();

    this_cpu = raw_smp_processor_id();
    if (!__atomic_compare_exchange_n(&panic_cpu, &old_cpu, this_cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
        old_cpu != this_cpu)
        panic_smp_self_stop();

    console_verbose();
    bust_spinlocks(1);

    va_start(args, fmt);
    size_t len = vscnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    if (len && buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    pr_emerg("Kernel panic - not syncing: %s\n", buf);

    bust_spinlocks(0);
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);

    // Nothing may scroll the message away.
    suppress_printk = 1;
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    local_irq_enable();
    for (;;)
        cpu_relax();
}

static void check_panic_on_warn(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
}

void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    void *caller = __builtin_return_address(0);

    preempt_disable();
    pr_warn("------------[ cut here ]------------\n");
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", (int)raw_smp_processor_id(), 0, file, line, caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", (int)raw_smp_processor_id(), 0, caller);
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        vprintk(fmt, args);
        va_end(args);
    }
    check_panic_on_warn("kernel");
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
    add_taint(taint, 1);
    preempt_enable();
}

void __bug(const char *file, int line)
{
    pr_crit("kernel BUG at %s:%d!\n", file, line);
    panic("Oops - BUG: Fatal exception");
}
