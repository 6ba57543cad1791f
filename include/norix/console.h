#pragma once
// Consoles: drivers that receive the kernel log as text. A driver fills a
// struct console and registers it; the log core prints every pending record
// to every usable console while holding the console lock.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/list.h>

struct tty_driver;

enum cons_flags {
    CON_PRINTBUFFER = 1, // print the whole log from the syslog position when registered
    CON_CONSDEV = 2,     // preferred console: first in the list, its TTY is /dev/console
    CON_ENABLED = 4,     // records are printed on it
    CON_BOOT = 8,        // early boot console, dropped when a real console registers
    CON_ANYTIME = 16,    // may be called on a CPU that is not online yet
    CON_BRL = 32,        // braille console: never receives log output
    CON_EXTENDED = 64,   // receives records in the /dev/kmsg record format
    CON_SUSPENDED = 128, // suspended with the system
};

struct console {
    char name[16];
    void (*write)(struct console *con, const char *text, unsigned int count);
    int (*read)(struct console *con, char *buf, unsigned int count);
    struct tty_driver *(*device)(struct console *con, int *index);
    void (*unblank)(void);
    int (*setup)(struct console *con, char *options);
    int (*exit)(struct console *con);
    int (*match)(struct console *con, char *name, int idx, char *options);
    short flags;
    short index;
    int cflag;
    unsigned int ispeed;
    unsigned int ospeed;
    u64 seq;
    unsigned long dropped;
    void *data;
    struct hlist_node node;
};

enum con_flush_mode {
    CONSOLE_FLUSH_PENDING = 0,
    CONSOLE_REPLAY_ALL = 1,
};

// The console list. Printers walk it inside console_srcu_read_lock();
// changes happen under console_list_lock().
extern struct hlist_head console_list;
void console_list_lock(void);
void console_list_unlock(void);
[[nodiscard]] int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);
bool console_is_registered_locked(const struct console *con);
bool console_is_registered(const struct console *con);

// Flags change only under console_list_lock(); readers take one snapshot.
static inline short console_srcu_read_flags(const struct console *con) { return READ_ONCE(con->flags); }

#define for_each_console(con) hlist_for_each_entry(con, &console_list, node)
// Links are published with release ordering, so a walker inside the read
// section sees a fully set-up console.
#define __console_next(p) ((struct hlist_node *)__atomic_load_n(&(p), __ATOMIC_ACQUIRE))
#define for_each_console_srcu(con)                                                              \
    for (con = hlist_entry_safe(__console_next(console_list.first), struct console, node); con; \
         con = hlist_entry_safe(__console_next(con->node.next), struct console, node))

void console_lock(void);
[[nodiscard]] int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);

void register_console(struct console *newcon);
int unregister_console(struct console *con);
int unregister_console_locked(struct console *con);
void console_force_preferred_locked(struct console *con);
int add_preferred_console(const char *name, short idx, char *options);

void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);
void console_unblank(void);
void console_flush_on_panic(enum con_flush_mode mode);
struct tty_driver *console_device(int *index);
bool other_cpu_in_panic(void);

void console_init(void);
int printk_late_init(void);

extern bool console_suspend_enabled;
extern int console_set_on_cmdline;
