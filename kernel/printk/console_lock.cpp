// The console lock and console flushing. Whoever holds the console lock
// prints every pending record to every usable console, one record per
// console per round. A context that wants to print while another CPU is
// printing may take the lock over after the current record (the owner
// hand-over), so one CPU is not left printing everybody's messages.
#include "internal.h"

#include <norix/devkmsg.h>

#include <norix/kernel.h>
#include <norix/init.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/semaphore.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/processor.h>

int console_msg_format;
bool printk_console_no_auto_verbose;
bool console_suspend_enabled = true;

// The console semaphore (count 1): a contended console_lock() sleeps.
static DEFINE_SEMAPHORE(console_sem, 1);
static int console_locked;
static int console_may_schedule;

static bool console_sem_trydown(void) { return down_trylock(&console_sem) == 0; }

static void console_sem_down(void) { down(&console_sem); }

static void console_sem_up(void) { up(&console_sem); }

// The hand-over state. The owner is identified by its CPU (plus one; 0 is
// none): a context never migrates while it prints, and an interrupt on the
// owner's CPU must not wait for the context it interrupted.
static DEFINE_RAW_SPINLOCK(console_owner_lock);
static int console_owner;
static bool console_waiter;

static int owner_token(void) { return (int)raw_smp_processor_id() + 1; }

bool other_cpu_in_panic(void)
{
    return panic_in_progress() && __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != (int)raw_smp_processor_id();
}

// Readers of the console list. A removal flips the active counter and waits
// until the readers counted on the old one have left. A reader re-checks
// the index after counting itself, so one that raced with the flip moves to
// the new counter and only sees the list after the removal.
static int console_srcu_idx;
static int console_srcu_readers[2];

int console_srcu_read_lock(void)
{
    for (;;) {
        int idx = __atomic_load_n(&console_srcu_idx, __ATOMIC_SEQ_CST) & 1;
        __atomic_fetch_add(&console_srcu_readers[idx], 1, __ATOMIC_SEQ_CST);
        if ((__atomic_load_n(&console_srcu_idx, __ATOMIC_SEQ_CST) & 1) == idx)
            return idx;
        __atomic_fetch_sub(&console_srcu_readers[idx], 1, __ATOMIC_SEQ_CST);
    }
}

void console_srcu_read_unlock(int cookie)
{
    WARN_ON_ONCE(cookie != 0 && cookie != 1);
    __atomic_fetch_sub(&console_srcu_readers[cookie & 1], 1, __ATOMIC_SEQ_CST);
}

// Called with the console list lock held, which serialises the flips.
void console_srcu_synchronize(void)
{
    int old = __atomic_load_n(&console_srcu_idx, __ATOMIC_SEQ_CST) & 1;
    __atomic_store_n(&console_srcu_idx, old ^ 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&console_srcu_readers[old], __ATOMIC_SEQ_CST))
        cpu_relax();
}

void console_lock(void)
{
    // The panicking CPU owns the consoles from now on.
    while (other_cpu_in_panic())
        cpu_relax();

    console_sem_down();
    console_locked = 1;
    console_may_schedule = 1;
}

int console_trylock(void)
{
    unsigned long flags;

    if (other_cpu_in_panic())
        return 0;

    // The semaphore's own diagnostics must not recurse into printing.
    printk_safe_enter_irqsave(flags);
    bool locked = console_sem_trydown();
    printk_safe_exit_irqrestore(flags);
    if (!locked)
        return 0;

    console_locked = 1;
    console_may_schedule = 0;
    return 1;
}

int is_console_locked(void) { return READ_ONCE(console_locked); }

// The kernel is fully preemptible: a holder that may sleep is preempted
// where it stands, so there is no rescheduling point to offer here.
void console_conditional_schedule(void) {}

static void __console_unlock(void)
{
    unsigned long flags;

    console_locked = 0;
    printk_safe_enter_irqsave(flags);
    console_sem_up();
    printk_safe_exit_irqrestore(flags);
}

// Take the console lock from the CPU that is printing: become the waiter
// and spin until the owner passes the still-held semaphore after its
// current record.
bool console_trylock_spinning(void)
{
    unsigned long flags;
    bool spin = false;

    if (console_trylock())
        return true;
    if (panic_in_progress())
        return false;

    printk_safe_enter_irqsave(flags);

    raw_spin_lock(&console_owner_lock);
    int owner = READ_ONCE(console_owner);
    bool waiter = READ_ONCE(console_waiter);
    if (!waiter && owner && owner != owner_token()) {
        WRITE_ONCE(console_waiter, true);
        spin = true;
    }
    raw_spin_unlock(&console_owner_lock);

    if (!spin) {
        printk_safe_exit_irqrestore(flags);
        return false;
    }

    while (__atomic_load_n(&console_waiter, __ATOMIC_ACQUIRE))
        cpu_relax();

    printk_safe_exit_irqrestore(flags);

    // The owner may have been allowed to sleep; the new owner is not.
    console_may_schedule = 0;
    return true;
}

static void console_lock_spinning_enable(void)
{
    if (panic_in_progress())
        return;
    raw_spin_lock(&console_owner_lock);
    WRITE_ONCE(console_owner, owner_token());
    raw_spin_unlock(&console_owner_lock);
}

// After one record: pass the lock to a waiter if there is one. On a
// hand-over the SRCU read section ends here and the caller must neither
// touch the console list nor release the lock.
static bool console_lock_spinning_disable_and_check(int cookie)
{
    if (panic_in_progress())
        return false;

    raw_spin_lock(&console_owner_lock);
    bool waiter = READ_ONCE(console_waiter);
    WRITE_ONCE(console_owner, 0);
    raw_spin_unlock(&console_owner_lock);

    if (!waiter)
        return false;

    console_srcu_read_unlock(cookie);
    __atomic_store_n(&console_waiter, false, __ATOMIC_RELEASE);
    return true;
}

// Shared by every console emission; the console lock protects it.
static struct printk_buffers printk_shared_pbufs;

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress)
{
    static int panic_console_dropped;
    struct printk_buffers *pbufs = pmsg->pbufs;
    struct printk_info info;
    struct printk_record r;

    // Extended records are read into the scratch buffer and formatted into
    // the output buffer; plain ones are formatted in place.
    if (is_extended)
        prb_rec_init_rd(&r, &info, pbufs->scratchbuf, sizeof(pbufs->scratchbuf));
    else
        prb_rec_init_rd(&r, &info, pbufs->outbuf, sizeof(pbufs->outbuf));

    if (!prb_read_valid(prb, seq, &r))
        return false;

    pmsg->seq = r.info->seq;
    pmsg->dropped = (unsigned long)(r.info->seq - seq);

    // Records lost while a panic runs elsewhere: stop the non-panic CPUs
    // from flooding the log so the panic messages get through.
    if (pmsg->dropped && panic_in_progress() && panic_console_dropped++ > 10) {
        suppress_panic_printk = 1;
        pr_warn_once("printk: Too many dropped messages. Suppress messages on non-panic CPUs to prevent livelock.\n");
    }

    if (may_suppress && suppress_message_printing(r.info->level)) {
        pmsg->outbuf_len = 0;
        return true;
    }

    if (is_extended) {
        size_t len = info_print_ext_header(pbufs->outbuf, sizeof(pbufs->outbuf), r.info);
        len += msg_print_ext_body(pbufs->outbuf + len, sizeof(pbufs->outbuf) - len, pbufs->scratchbuf,
                                  min_t(size_t, r.info->text_len, sizeof(pbufs->scratchbuf)), &r.info->dev_info);
        pmsg->outbuf_len = len;
    } else {
        pmsg->outbuf_len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
    }
    return true;
}

static void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
    struct printk_buffers *pbufs = pmsg->pbufs;
    const size_t outbuf_sz = sizeof(pbufs->outbuf);
    char *outbuf = pbufs->outbuf;

    size_t len = scnprintf(pbufs->scratchbuf, sizeof(pbufs->scratchbuf), "** %lu printk messages dropped **\n",
                           dropped);
    if (WARN_ON_ONCE(len + PRINTK_PREFIX_MAX >= outbuf_sz))
        return;

    // Cut the message so that the notice, the message and a NUL fit.
    if (pmsg->outbuf_len + len >= outbuf_sz) {
        pmsg->outbuf_len = outbuf_sz - (len + 1);
        outbuf[pmsg->outbuf_len] = '\0';
    }
    memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
    memcpy(outbuf, pbufs->scratchbuf, len);
    pmsg->outbuf_len += len;
}

bool console_is_usable(const struct console *con, short flags)
{
    if (!(flags & CON_ENABLED))
        return false;
    if (flags & CON_SUSPENDED)
        return false;
    if (!con->write)
        return false;
    // CPUs that are not yet online (CON_ANYTIME) are not tracked yet: every
    // CPU running this code counts as online.
    return true;
}

static bool console_emit_next_record(struct console *con, bool *handover, int cookie)
{
    bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
    struct printk_message pmsg = { .pbufs = &printk_shared_pbufs, .outbuf_len = 0, .seq = 0, .dropped = 0 };
    unsigned long flags;

    *handover = false;

    if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
        return false;

    con->dropped += pmsg.dropped;

    // Suppressed by level: progress without output.
    if (pmsg.outbuf_len == 0) {
        con->seq = pmsg.seq + 1;
        return true;
    }

    if (con->dropped && !is_extended) {
        console_prepend_dropped(&pmsg, con->dropped);
        con->dropped = 0;
    }

    // Drivers are called with interrupts masked and their own messages
    // only stored.
    printk_safe_enter_irqsave(flags);
    console_lock_spinning_enable();
    con->write(con, pmsg.pbufs->outbuf, pmsg.outbuf_len);
    con->seq = pmsg.seq + 1;
    *handover = console_lock_spinning_disable_and_check(cookie);
    printk_safe_exit_irqrestore(flags);
    return true;
}

bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
    bool any_usable = false;
    bool any_progress;
    struct console *con;

    *next_seq = 0;
    *handover = false;

    do {
        any_progress = false;

        int cookie = console_srcu_read_lock();
        for_each_console_srcu(con) {
            short flags = console_srcu_read_flags(con);

            if (!console_is_usable(con, flags))
                continue;
            any_usable = true;

            bool progress = console_emit_next_record(con, handover, cookie);
            // The read section already ended with the hand-over.
            if (*handover)
                return false;

            if (con->seq > *next_seq)
                *next_seq = con->seq;
            if (!progress)
                continue;
            any_progress = true;

            if (other_cpu_in_panic()) {
                console_srcu_read_unlock(cookie);
                return false;
            }
            // Yielding between records waits for the scheduler.
            (void)do_cond_resched;
        }
        console_srcu_read_unlock(cookie);
    } while (any_progress);

    return any_usable;
}

void console_unlock(void)
{
    bool do_cond_resched = console_may_schedule;
    bool handover, flushed;
    u64 next_seq;

    do {
        console_may_schedule = 0;
        flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
        if (!handover)
            __console_unlock();
        if (!flushed)
            break;
        // A record stored after the flush but before the unlock would
        // otherwise wait for the next message.
    } while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

// Wait until `con` (or every usable console) has printed what was in the
// log when called. Without a clock the one-second timeout becomes: stop
// once a round shows no progress.
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
    u64 last_diff = 0;
    bool first = true;
    struct console *c;

    (void)timeout_ms;
    (void)reset_on_progress;

    u64 seq = prb_next_seq(prb);

    console_lock();
    console_unlock();

    for (;;) {
        u64 diff = 0;

        console_lock();
        int cookie = console_srcu_read_lock();
        for_each_console_srcu(c) {
            if (con && con != c)
                continue;
            if (!console_is_usable(c, console_srcu_read_flags(c)))
                continue;
            if (c->seq < seq)
                diff += seq - c->seq;
        }
        console_srcu_read_unlock(cookie);
        console_unlock();

        if (diff == 0)
            return true;
        if (!first && diff == last_diff)
            return false;
        first = false;
        last_diff = diff;
        cpu_relax();
    }
}

void console_stop(struct console *con)
{
    __pr_flush(con, 1000, true);
    console_list_lock();
    WRITE_ONCE(con->flags, (short)(con->flags & ~CON_ENABLED));
    console_list_unlock();
    // No printer may still be inside this console's write.
    console_list_lock();
    console_srcu_synchronize();
    console_list_unlock();
}

void console_start(struct console *con)
{
    console_list_lock();
    WRITE_ONCE(con->flags, (short)(con->flags | CON_ENABLED));
    console_list_unlock();
    __pr_flush(con, 1000, true);
}

void suspend_console(void)
{
    struct console *con;

    if (!console_suspend_enabled)
        return;
    pr_info("printk: Suspending console(s) (use no_console_suspend to debug)\n");
    __pr_flush(nullptr, 1000, true);

    console_list_lock();
    for_each_console(con)
        WRITE_ONCE(con->flags, (short)(con->flags | CON_SUSPENDED));
    console_srcu_synchronize();
    console_list_unlock();
}

void resume_console(void)
{
    struct console *con;

    if (!console_suspend_enabled)
        return;

    console_list_lock();
    for_each_console(con)
        WRITE_ONCE(con->flags, (short)(con->flags & ~CON_SUSPENDED));
    console_srcu_synchronize();
    console_list_unlock();

    __pr_flush(nullptr, 1000, true);
}

extern int oops_in_progress;

void console_unblank(void)
{
    bool found_unblank = false;
    struct console *c;

    int cookie = console_srcu_read_lock();
    for_each_console_srcu(c) {
        if ((console_srcu_read_flags(c) & CON_ENABLED) && c->unblank) {
            found_unblank = true;
            break;
        }
    }
    console_srcu_read_unlock(cookie);
    if (!found_unblank)
        return;

    // An oops may have interrupted the console lock's owner: only try.
    if (oops_in_progress) {
        if (in_nmi())
            return;
        if (!console_sem_trydown())
            return;
    } else {
        console_lock();
    }

    console_locked = 1;
    console_may_schedule = 0;

    cookie = console_srcu_read_lock();
    for_each_console_srcu(c) {
        if ((console_srcu_read_flags(c) & CON_ENABLED) && c->unblank)
            c->unblank();
    }
    console_srcu_read_unlock(cookie);

    console_unlock();

    if (!oops_in_progress)
        __pr_flush(nullptr, 1000, true);
}

// Print whatever is pending, ignoring the console lock: the panicking CPU
// is the only one left running.
void console_flush_on_panic(enum con_flush_mode mode)
{
    bool handover;
    u64 next_seq;

    console_may_schedule = 0;

    if (mode == CONSOLE_REPLAY_ALL) {
        struct console *c;
        u64 seq = prb_first_valid_seq(prb);

        int cookie = console_srcu_read_lock();
        for_each_console_srcu(c)
            c->seq = seq;
        console_srcu_read_unlock(cookie);
    }

    console_flush_all(false, &next_seq, &handover);
}

struct tty_driver *console_device(int *index)
{
    struct tty_driver *driver = nullptr;
    struct console *c;

    console_lock();
    int cookie = console_srcu_read_lock();
    for_each_console_srcu(c) {
        if (!c->device)
            continue;
        driver = c->device(c, index);
        if (driver)
            break;
    }
    console_srcu_read_unlock(cookie);
    console_unlock();
    return driver;
}

void console_verbose(void)
{
    if (console_loglevel && !printk_console_no_auto_verbose)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

static int __init console_suspend_disable(char *str)
{
    console_suspend_enabled = false;
    return 1;
}
__setup("no_console_suspend", console_suspend_disable);

static int __init console_msg_format_setup(char *str)
{
    if (!strcmp(str, "syslog"))
        console_msg_format |= MSG_FORMAT_SYSLOG;
    if (!strcmp(str, "default"))
        console_msg_format &= ~MSG_FORMAT_SYSLOG;
    return 1;
}
__setup("console_msg_format=", console_msg_format_setup);
