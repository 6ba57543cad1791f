// Stack dumps with their identifying header.
#include <norix/kernel.h>
#include <norix/console.h>
#include <norix/panic.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/smp.h>
#include <norix/irqflags.h>
#include <norix/utsname.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <compile.h>

// The architecture's backtrace of a task.
void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl);

// Set once at boot from the machine's description.
char dump_stack_arch_desc_str[128];

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
    // The version text up to its first blank ("#1").
    const char *version = UTS_VERSION;
    int version_len = (int)strcspn(version, " ");
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, raw_smp_processor_id(), current->pid,
           current->comm, "", print_tainted(), UTS_RELEASE, version_len, version, "");
    if (dump_stack_arch_desc_str[0])
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

void show_regs_print_info(const char *log_lvl) { dump_stack_print_info(log_lvl); }

static void __dump_stack(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    show_stack(nullptr, nullptr, log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
    unsigned long flags;

    // Keeps the lines of dumps from different CPUs apart; a nested dump on
    // this CPU goes on (the lock is reentrant per CPU).
    for (;;) {
        local_irq_save(flags);
        if (__printk_cpu_sync_try_get())
            break;
        local_irq_restore(flags);
        __printk_cpu_sync_wait();
    }
    __dump_stack(log_lvl);
    __printk_cpu_sync_put();
    local_irq_restore(flags);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }
