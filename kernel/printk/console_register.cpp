// Console registration and selection. The choices made with "console=" and
// the platform defaults decide whether a registering console is enabled and
// whether it becomes the preferred console (list head, CON_CONSDEV); a real
// preferred console retires the early boot consoles.
#include "internal.h"
#include <norix/mutex.h>

#include <norix/kernel.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <norix/rcupdate.h>

#define MAX_CMDLINECONSOLES 8

struct console_cmdline {
    char name[16];
    int index;
    bool user_specified;
    char *options;
};

static struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
static int preferred_console = -1;
int console_set_on_cmdline;
static int keep_bootcon;

HLIST_HEAD(console_list);

// Serialises list and flag changes (registration, from start-up and
// driver probing).
static DEFINE_MUTEX(console_mutex);

void console_list_lock(void) { mutex_lock(&console_mutex); }
void console_list_unlock(void) { mutex_unlock(&console_mutex); }

bool console_is_registered_locked(const struct console *con) { return !hlist_unhashed(&con->node); }

bool console_is_registered(const struct console *con)
{
    console_list_lock();
    bool ret = console_is_registered_locked(con);
    console_list_unlock();
    return ret;
}

// The syslog reader position: the start of the log until syslog readers
// exist to move it.
__weak u64 syslog_start_seq(void) { return prb_first_valid_seq(prb); }

// List changes that walkers inside console_srcu_read_lock() may see: the
// new node is completely linked before it is published.
static void console_add_head(struct console *con)
{
    struct hlist_node *first = console_list.first;
    con->node.next = first;
    con->node.pprev = &console_list.first;
    if (first)
        first->pprev = &con->node.next;
    rcu_assign_pointer(console_list.first, &con->node);
}

static void console_add_behind(struct console *con, struct console *prev)
{
    con->node.next = prev->node.next;
    con->node.pprev = &prev->node.next;
    if (con->node.next)
        con->node.next->pprev = &con->node.next;
    rcu_assign_pointer(prev->node.next, &con->node);
}

// Unlinks but leaves next intact for walkers still on the node; pprev is
// cleared so the console reads as unregistered.
static void console_del_init(struct console *con)
{
    struct hlist_node *next = con->node.next;
    struct hlist_node **pprev = con->node.pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
    con->node.pprev = nullptr;
}

static struct console *console_first(void) { return hlist_entry_safe(console_list.first, struct console, node); }

static int __add_preferred_console(const char *name, int idx, char *options, bool user_specified)
{
    struct console_cmdline *c;
    int i;

    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (strcmp(c->name, name) == 0 && c->index == idx) {
            if (user_specified)
                c->user_specified = true;
            preferred_console = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    if (user_specified) {
        console_set_on_cmdline = 1;
        c->user_specified = true;
    }
    preferred_console = i;
    strncpy(c->name, name, sizeof(c->name) - 1);
    c->name[sizeof(c->name) - 1] = '\0';
    c->options = options;
    c->index = idx;
    return 0;
}

int add_preferred_console(const char *name, short idx, char *options)
{
    return __add_preferred_console(name, idx, options, false);
}

// "console=name[index][,options]"; a value starting with a digit names a
// serial port.
static int __init console_setup(char *str)
{
    static_assert(sizeof(console_cmdline[0].name) == 16);
    char buf[sizeof(console_cmdline[0].name) + 4];
    char *s, *options;
    int idx;

    if (str[0] == 0 || strcmp(str, "null") == 0) {
        __add_preferred_console("ttynull", 0, nullptr, true);
        return 1;
    }

    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strncpy(buf + 4, str, sizeof(buf) - 5);
    } else {
        strncpy(buf, str, sizeof(buf) - 1);
    }
    buf[sizeof(buf) - 1] = 0;

    options = strchr(str, ',');
    if (options)
        *(options++) = 0;
    for (s = buf; *s; s++)
        if ((*s >= '0' && *s <= '9') || *s == ',')
            break;
    idx = 0;
    for (char *d = s; *d >= '0' && *d <= '9'; d++)
        idx = idx * 10 + (*d - '0');
    *s = 0;

    __add_preferred_console(buf, idx, options, true);
    return 1;
}
__setup("console=", console_setup);

static int __init keep_bootcon_setup(char *str)
{
    keep_bootcon = 1;
    pr_info("printk: debug: skip boot console de-registration.\n");
    return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int console_call_setup(struct console *newcon, char *options)
{
    if (!newcon->setup)
        return 0;
    // setup must not run while a boot console on the same hardware prints.
    console_lock();
    int err = newcon->setup(newcon, options);
    console_unlock();
    return err;
}

static int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
    struct console_cmdline *c;
    int i, err;

    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (c->user_specified != user_specified)
            continue;
        if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
            if (strcmp(c->name, newcon->name) != 0)
                continue;
            if (newcon->index >= 0 && newcon->index != c->index)
                continue;
            if (newcon->index < 0)
                newcon->index = c->index;
            err = console_call_setup(newcon, c->options);
            if (err)
                return err;
        }
        newcon->flags |= CON_ENABLED;
        if (i == preferred_console)
            newcon->flags |= CON_CONSDEV;
        return 0;
    }

    // A console enabled by its driver beforehand is accepted as a default.
    if (!user_specified && (newcon->flags & CON_ENABLED))
        return 0;
    return -ENOENT;
}

static void try_enable_default_console(struct console *newcon)
{
    if (newcon->index < 0)
        newcon->index = 0;
    if (console_call_setup(newcon, nullptr) != 0)
        return;
    newcon->flags |= CON_ENABLED;
    if (newcon->device)
        newcon->flags |= CON_CONSDEV;
}

// Start a console with no print buffer right after what the others have
// printed, or at the lowest boot console position if flushing was cut off.
static u64 get_init_console_seq(struct console *newcon, bool bootcon_registered)
{
    u64 init_seq;

    if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT))
        return syslog_start_seq();

    init_seq = prb_next_seq(prb);
    if (bootcon_registered && !keep_bootcon) {
        bool handover;
        u64 next_seq;

        console_lock();
        if (console_flush_all(false, &next_seq, &handover)) {
            init_seq = next_seq;
        } else {
            struct console *con;
            if (handover)
                console_lock();
            init_seq = prb_next_seq(prb);
            int cookie = console_srcu_read_lock();
            for_each_console_srcu(con) {
                if ((console_srcu_read_flags(con) & (CON_BOOT | CON_ENABLED)) == (CON_BOOT | CON_ENABLED) &&
                    con->seq < init_seq)
                    init_seq = con->seq;
            }
            console_srcu_read_unlock(cookie);
        }
        console_unlock();
    }
    return init_seq;
}

void register_console(struct console *newcon)
{
    bool handover;
    bool bootcon_registered = false;
    bool realcon_registered = false;
    struct console *con;
    int err;

    console_list_lock();

    for_each_console(con) {
        if (con == newcon) {
            console_list_unlock();
            WARN(1, "console '%s%d' already registered\n", con->name, con->index);
            return;
        }
        if (con->flags & CON_BOOT)
            bootcon_registered = true;
        else
            realcon_registered = true;
    }

    if ((newcon->flags & CON_BOOT) && realcon_registered) {
        pr_info("printk: Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
        goto unlock;
    }

    {
        struct console *first = console_first();
        if (preferred_console < 0) {
            if (!first || !first->device || (first->flags & CON_BOOT))
                try_enable_default_console(newcon);
        }
    }

    err = try_enable_preferred_console(newcon, true);
    if (err == -ENOENT)
        err = try_enable_preferred_console(newcon, false);

    if (err || (newcon->flags & CON_BRL))
        goto unlock;

    // The boot console already showed the early log.
    if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
        newcon->flags &= ~CON_PRINTBUFFER;

    newcon->dropped = 0;
    newcon->seq = get_init_console_seq(newcon, bootcon_registered);

    if (hlist_empty(&console_list)) {
        newcon->flags |= CON_CONSDEV;
        console_add_head(newcon);
    } else if (newcon->flags & CON_CONSDEV) {
        struct console *first = console_first();
        WRITE_ONCE(first->flags, (short)(first->flags & ~CON_CONSDEV));
        console_add_head(newcon);
    } else {
        console_add_behind(newcon, console_first());
    }

    // A real console taking over from the boot consoles: they have shown
    // everything up to here (get_init_console_seq flushed them), so they
    // stop before the hand-over lines. The boot console and the real one
    // usually drive the same UART, and printing these lines on both would
    // show them twice.
    handover = bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon;
    if (handover) {
        for_each_console(con) {
            if (con->flags & CON_BOOT)
                WRITE_ONCE(con->flags, (short)(con->flags & ~CON_ENABLED));
        }
    }

    pr_info("printk: %sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
            newcon->index);

    if (handover) {
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(con, tmp, &console_list, node) {
            if (con->flags & CON_BOOT)
                unregister_console_locked(con);
        }
    }
unlock:
    console_list_unlock();
}

int unregister_console_locked(struct console *con)
{
    pr_info("printk: %sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name, con->index);

    WRITE_ONCE(con->flags, (short)(con->flags & ~CON_ENABLED));

    if (!console_is_registered_locked(con))
        return -ENODEV;

    console_del_init(con);

    // The new head becomes the preferred console.
    if (!hlist_empty(&console_list) && (con->flags & CON_CONSDEV)) {
        struct console *first = console_first();
        WRITE_ONCE(first->flags, (short)(first->flags | CON_CONSDEV));
    }

    // No printer may still be using the console when exit runs.
    console_srcu_synchronize();

    if (con->exit)
        return con->exit(con);
    return 0;
}

int unregister_console(struct console *con)
{
    console_list_lock();
    int res = unregister_console_locked(con);
    console_list_unlock();
    return res;
}

void console_force_preferred_locked(struct console *con)
{
    struct console *cur_pref_con;

    if (!console_is_registered_locked(con))
        return;
    cur_pref_con = console_first();
    if (cur_pref_con == con)
        return;

    // Unlinked but still counted as registered while it moves.
    console_del_init(con);
    con->node.pprev = &con->node.next;
    console_srcu_synchronize();

    WARN_ON(!con->device);
    WRITE_ONCE(con->flags, (short)(con->flags | CON_CONSDEV));
    WRITE_ONCE(cur_pref_con->flags, (short)(cur_pref_con->flags & ~CON_CONSDEV));
    console_add_head(con);
}

extern initcall_t __con_initcall_start[] __weak;
extern initcall_t __con_initcall_end[] __weak;

// The line discipline comes with the TTY layer.
__weak void n_tty_init(void) {}

void __init console_init(void)
{
    n_tty_init();
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}

// Start-up code and data end where the start-up sections do; a boot console
// living there must go before that memory is freed.
extern char __init_begin[] __weak;
extern char __init_end[] __weak;

static bool in_init_memory(const void *p)
{
    const char *c = static_cast<const char *>(p);
    return __init_begin && c >= __init_begin && c < __init_end;
}

static bool bootcon_uses_init_memory(const struct console *con)
{
    const char *start = reinterpret_cast<const char *>(con);
    return in_init_memory(start) || in_init_memory(start + sizeof(*con) - 1) ||
           in_init_memory(reinterpret_cast<const void *>(con->write)) ||
           in_init_memory(reinterpret_cast<const void *>(con->read)) ||
           in_init_memory(reinterpret_cast<const void *>(con->device)) ||
           in_init_memory(reinterpret_cast<const void *>(con->unblank)) || in_init_memory(con->data);
}

// The CPU-hotplug flush callbacks and the printk sysctl table join here
// once CPU hotplug and sysctl registration exist.
int __init printk_late_init(void)
{
    struct hlist_node *tmp;
    struct console *con;

    console_list_lock();
    hlist_for_each_entry_safe(con, tmp, &console_list, node) {
        if (!(con->flags & CON_BOOT))
            continue;
        if (bootcon_uses_init_memory(con)) {
            pr_warn("printk: bootconsole [%s%d] uses init memory and must be disabled even before the real one is ready\n",
                    con->name, con->index);
            unregister_console_locked(con);
        }
    }
    console_list_unlock();
    return 0;
}
late_initcall(printk_late_init);
