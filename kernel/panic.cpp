// Panic, oops bracketing, warnings and the taint mask: the last line of
// failure reporting. A panic keeps only the first panicking CPU running,
// tells the panic notifiers, flushes the consoles and then restarts after a
// timeout or stays stopped.
#include <norix/panic.h>
#include <norix/bug.h>
#include <norix/console.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/notifier.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <asm/processor.h>
#include <norix/delay.h>

int panic_cpu = PANIC_CPU_INVALID;
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
unsigned long panic_print;
int pause_on_oops;
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);
int sysctl_oops_all_cpu_backtrace;
bool crash_kexec_post_notifiers;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
unsigned int warn_limit;
int warn_count;
unsigned long tainted_mask;
int panic_reboot_mode = -1;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
long (*panic_blink)(int state);

// Services of other subsystems the panic path uses.
void smp_send_stop(void);
void emergency_restart(void);
void kmsg_dump(int reason);
void print_modules(void);
void show_regs(struct pt_regs *regs);
#define KMSG_DUMP_PANIC 1
#define KMSG_DUMP_OOPS 2

// Bit 0 has no flag in this system.
const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {' ', ' ', false}, {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
    {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false}, {'W', ' ', false},
    {'C', ' ', true},  {'I', ' ', false}, {'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false},
    {'K', ' ', true},  {'X', ' ', true},  {'T', ' ', true},  {'N', ' ', true},
};

// Options.

static int __init oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}
early_param("oops", oops_setup);

static int __init panic_on_taint_setup(char *s)
{
    char *taint_str;
    unsigned long mask;

    if (!s)
        return -EINVAL;
    taint_str = strsep(&s, ",");
    if (kstrtoul(taint_str, 16, &mask))
        return -EINVAL;
    // Only the bits of known flags count.
    mask &= TAINT_FLAGS_MAX;
    if (!mask)
        return -EINVAL;
    panic_on_taint = mask;
    if (s && !strcmp(s, "nousertaint"))
        panic_on_taint_nousertaint = true;
    pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
            panic_on_taint_nousertaint ? "enabled" : "disabled");
    return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);

// The panic parameters: whole numbers as the command line gives them.
static int __init panic_timeout_setup(char *s)
{
    int v;
    if (!kstrtoint(s, 0, &v))
        panic_timeout = v;
    return 1;
}
__setup("panic=", panic_timeout_setup);

static int __init panic_print_setup(char *s)
{
    unsigned long v;
    if (!kstrtoul(s, 0, &v))
        panic_print = v;
    return 1;
}
__setup("panic_print=", panic_print_setup);

static int __init panic_on_warn_setup(char *s)
{
    int v;
    if (!kstrtoint(s, 0, &v))
        panic_on_warn = v;
    return 1;
}
__setup("panic_on_warn=", panic_on_warn_setup);

static int __init pause_on_oops_setup(char *s)
{
    int v;
    if (!kstrtoint(s, 0, &v))
        pause_on_oops = v;
    return 1;
}
__setup("pause_on_oops=", pause_on_oops_setup);

static int __init crash_kexec_post_notifiers_setup(char *s)
{
    crash_kexec_post_notifiers = true;
    return 1;
}
__setup("crash_kexec_post_notifiers", crash_kexec_post_notifiers_setup);

// Taint.

void add_taint(unsigned flag, int lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");

    __atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_RELAXED);

    if (tainted_mask & panic_on_taint) {
        // The panic must not come back through here.
        panic_on_taint = 0;
        panic("panic_on_taint set ...");
    }
}

bool test_taint(unsigned flag) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) & (1UL << flag); }

unsigned long get_taint(void) { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

const char *print_tainted(void)
{
    static char buf[sizeof("Tainted: ") + TAINT_FLAGS_COUNT];
    unsigned long mask = get_taint();

    if (!mask)
        return strcpy(buf, "Not tainted");
    char *s = buf + sprintf(buf, "Tainted: ");
    for (int i = 1; i < TAINT_FLAGS_COUNT; i++)
        *s++ = (mask & (1UL << i)) ? taint_flags[i].c_true : taint_flags[i].c_false;
    *s = '\0';
    return buf;
}

// Panic.

__weak void panic_smp_self_stop(void)
{
    for (;;)
        cpu_relax();
}

__weak void nmi_panic_self_stop(struct pt_regs *regs) { panic_smp_self_stop(); }

__weak void crash_smp_send_stop(void)
{
    static int cpus_stopped;
    // Later calls have nothing left to stop.
    if (cpus_stopped)
        return;
    smp_send_stop();
    cpus_stopped = 1;
}

static long no_blink(int state) { return 0; }

// Waits in 100 ms steps, blinking every 200 ms; returns after timeout_ms,
// never when timeout_ms is negative.
static void panic_wait(long timeout_ms)
{
    long i, i_next = 0;
    int state = 0;

    for (i = 0; timeout_ms < 0 || i < timeout_ms; i += 100) {
        if (i >= i_next) {
            state ^= 1;
            i += panic_blink(state);
            i_next = i + 200;
        }
        mdelay(100);
    }
}

void panic(const char *fmt, ...)
{
    static char buf[1024];
    va_list args;
    int this_cpu, old_cpu = PANIC_CPU_INVALID;
    bool post_notifiers = crash_kexec_post_notifiers;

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
    // An oops report already showed the stack.
    if (!test_taint(TAINT_DIE) && oops_in_progress <= 1)
        dump_stack();

    if (post_notifiers)
        crash_smp_send_stop();
    else
        smp_send_stop();

    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    if (panic_print & PANIC_PRINT_TASK_INFO)
        show_state_filter(0);
    kmsg_dump(KMSG_DUMP_PANIC);

    bust_spinlocks(0);
    debug_locks_off();
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
        console_flush_on_panic(CONSOLE_REPLAY_ALL);

    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
        panic_wait((long)panic_timeout * 1000);
    }
    if (panic_timeout != 0)
        emergency_restart();

    pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);

    // Nothing may scroll the message away.
    suppress_printk = 1;
    console_flush_on_panic(CONSOLE_FLUSH_PENDING);
    local_irq_enable();
    panic_wait(-1);
    for (;;)
        cpu_relax();
}

void nmi_panic(struct pt_regs *regs, const char *msg)
{
    int old_cpu = PANIC_CPU_INVALID;
    int this_cpu = raw_smp_processor_id();

    if (__atomic_compare_exchange_n(&panic_cpu, &old_cpu, this_cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        panic("%s", msg);
    else if (old_cpu != this_cpu)
        nmi_panic_self_stop(regs);
    // This CPU already panics: the panic in progress goes on.
}

// Oops bracketing. With pause_on_oops set, the CPU that printed an oops
// waits that many seconds before the next one may be printed.
static void do_oops_enter_exit(void)
{
    static int spin_counter;
    unsigned long flags;

    if (!pause_on_oops)
        return;

    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (pause_on_oops_flag == 0) {
        // This CPU may print.
        pause_on_oops_flag = 1;
    } else if (!spin_counter) {
        // This CPU counts the pause down.
        spin_counter = pause_on_oops;
        do {
            spin_unlock(&pause_on_oops_lock);
            mdelay(1000);
            spin_lock(&pause_on_oops_lock);
        } while (--spin_counter);
        pause_on_oops_flag = 0;
    } else {
        // Another CPU counts: wait for it.
        while (spin_counter) {
            spin_unlock(&pause_on_oops_lock);
            mdelay(1);
            spin_lock(&pause_on_oops_lock);
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

bool oops_may_print(void) { return pause_on_oops_flag == 0; }

void oops_enter(void)
{
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit(void)
{
    do_oops_enter_exit();
    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
    kmsg_dump(KMSG_DUMP_OOPS);
}

// Warnings.

void check_panic_on_warn(const char *origin)
{
    if (panic_on_warn)
        panic("%s: panic_on_warn set ...\n", origin);
    unsigned int count = __atomic_add_fetch(&warn_count, 1, __ATOMIC_RELAXED);
    if (warn_limit && count >= warn_limit)
        panic("%s: system warned too often (kernel.warn_limit is %d)", origin, warn_limit);
}

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, struct warn_args *args)
{
    if (file)
        pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", (int)raw_smp_processor_id(), current->pid, file, line,
                caller);
    else
        pr_warn("WARNING: CPU: %d PID: %d at %pS\n", (int)raw_smp_processor_id(), current->pid, caller);

    if (args)
        vprintk(args->fmt, args->args);

    print_modules();
    if (regs)
        show_regs(regs);
    check_panic_on_warn("kernel");
    if (!regs)
        dump_stack();

    pr_warn("---[ end trace %016llx ]---\n", 0ULL);
    add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    void *caller = __builtin_return_address(0);
    struct warn_args args;

    preempt_disable();
    pr_warn("------------[ cut here ]------------\n");
    if (!fmt) {
        __warn(file, line, caller, taint, nullptr, nullptr);
    } else {
        args.fmt = fmt;
        va_start(args.args, fmt);
        __warn(file, line, caller, taint, nullptr, &args);
        va_end(args.args);
    }
    preempt_enable();
}
