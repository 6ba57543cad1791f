// Printk-safe sections, deferred console output and the CPU-reentrant
// printing lock. Inside a printk-safe section (console lock internals, the
// console owner hand-over) messages are only stored, so printing can never
// recurse into the code that is holding those locks.
#include "internal.h"

#include <norix/kernel.h>
#include <norix/percpu.h>
#include <norix/smp.h>
#include <norix/irq_work.h>
#include <norix/wait.h>
#include <asm/barrier.h>
#include <asm/processor.h>

static DEFINE_PER_CPU(int, printk_context);

void __printk_safe_enter(void) { this_cpu_inc(printk_context); }
void __printk_safe_exit(void) { this_cpu_dec(printk_context); }

int vprintk(const char *fmt, va_list args)
{
    if (this_cpu_read(printk_context) || in_nmi())
        return vprintk_deferred(fmt, args);
    return vprintk_default(fmt, args);
}

#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

static DEFINE_PER_CPU(int, printk_pending);

// The deferred work: wake the log readers and flush the consoles for
// records stored where neither could be done at once (a message printed
// under the scheduler's locks must not wake anybody there).
void wake_up_klogd_work_func(void)
{
    unsigned long flags;
    local_irq_save(flags);
    int pending = __this_cpu_read(printk_pending);
    __this_cpu_write(printk_pending, 0);
    local_irq_restore(flags);

    if (pending & PRINTK_PENDING_OUTPUT) {
        if (console_trylock())
            console_unlock();
    }
    if (pending & PRINTK_PENDING_WAKEUP)
        wake_up_interruptible(&log_wait);
}

static void wake_up_klogd_irq_work(struct irq_work *work) { wake_up_klogd_work_func(); }
static DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = IRQ_WORK_INIT_LAZY(wake_up_klogd_irq_work);

static void __wake_up_klogd(int val)
{
    if (!printk_percpu_data_ready())
        return;

    preempt_disable();
    // Pairs with the barrier in the wait: a reader that queued itself
    // before checking for records is seen here.
    smp_mb();
    if (!waitqueue_active(&log_wait))
        val &= ~PRINTK_PENDING_WAKEUP;
    if (val) {
        unsigned long flags;
        local_irq_save(flags);
        __this_cpu_write(printk_pending, __this_cpu_read(printk_pending) | val);
        local_irq_restore(flags);
        if (val & PRINTK_PENDING_WAKEUP)
            irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    }
    preempt_enable();
}

void wake_up_klogd(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP); }
void defer_console_output(void) { __wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT); }
void printk_trigger_flush(void) { defer_console_output(); }

static int printk_cpu_sync_owner = -1;
static int printk_cpu_sync_nested;

int __printk_cpu_sync_try_get(void)
{
    int cpu = raw_smp_processor_id();
    int old = -1;

    if (__atomic_compare_exchange_n(&printk_cpu_sync_owner, &old, cpu, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return 1;
    if (old == cpu) {
        __atomic_fetch_add(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
        return 1;
    }
    return 0;
}

void __printk_cpu_sync_wait(void)
{
    do {
        cpu_relax();
    } while (__atomic_load_n(&printk_cpu_sync_owner, __ATOMIC_RELAXED) != -1);
}

void __printk_cpu_sync_put(void)
{
    if (__atomic_load_n(&printk_cpu_sync_nested, __ATOMIC_RELAXED)) {
        __atomic_fetch_sub(&printk_cpu_sync_nested, 1, __ATOMIC_RELAXED);
        return;
    }
    __atomic_store_n(&printk_cpu_sync_owner, -1, __ATOMIC_RELEASE);
}
