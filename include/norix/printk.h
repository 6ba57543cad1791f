#pragma once
// The kernel log interface. A message begins with an optional two-byte level
// prefix: KERN_SOH followed by a digit 0 (emergency) to 7 (debug), or by 'c'
// to continue the previous line.
#include <norix/compiler.h>
#include <norix/types.h>
#include <norix/irqflags.h>
#include <stdarg.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// Console levels: records with a level numerically below console_loglevel
// reach the consoles.
#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_QUIET 4
#define MESSAGE_LOGLEVEL_DEFAULT 4

// The "printk" sysctl vector: console level, default message level,
// minimum console level, default console level.
extern int console_printk[4];
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

// One formatted record holds at most this much text.
#define PRINTK_MAX_SINGLE_HEADER_LEN 2
#define LOG_LINE_MAX 1024

// Structured information attached to a device's messages.
struct dev_printk_info {
    char subsystem[16];
    char device[48];
};

// The level character of a leading prefix ('0'..'7' or 'c'), or 0.
static inline int printk_get_level(const char *buffer)
{
    if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
        switch (buffer[1]) {
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7':
        case 'c':
            return buffer[1];
        }
    }
    return 0;
}

static inline const char *printk_skip_level(const char *buffer)
{
    if (printk_get_level(buffer))
        return buffer + 2;
    return buffer;
}

static inline const char *printk_skip_headers(const char *buffer)
{
    while (printk_get_level(buffer))
        buffer = printk_skip_level(buffer);
    return buffer;
}

void dump_stack(void);
int printk(const char *fmt, ...) __printf(1, 2) __cold;
int _printk(const char *fmt, ...) __printf(1, 2) __cold;
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_deferred(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
                 va_list args) __printf(4, 0);
int _printk_deferred(const char *fmt, ...) __printf(1, 2) __cold;
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)

// Shared limit of the ratelimited messages: 10 every 5 seconds.
struct ratelimit_state;
extern struct ratelimit_state printk_ratelimit_state;
int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

extern bool printk_time;
extern bool ignore_loglevel;
extern int suppress_printk;
extern int suppress_panic_printk;
extern int printk_delay_msec;

// Console level 15 while an oops or panic is reported.
void console_verbose(void);

void setup_log_buf(int early);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
bool printk_percpu_data_ready(void);

// Code holding locks a console driver may need prints only into the log
// inside these sections; the consoles are flushed later.
void __printk_safe_enter(void);
void __printk_safe_exit(void);
// The same for a caller that already has interrupts off.
#define printk_deferred_enter __printk_safe_enter
#define printk_deferred_exit __printk_safe_exit
#define printk_safe_enter_irqsave(flags) \
    do {                                 \
        local_irq_save(flags);           \
        __printk_safe_enter();           \
    } while (0)
#define printk_safe_exit_irqrestore(flags) \
    do {                                   \
        __printk_safe_exit();              \
        local_irq_restore(flags);          \
    } while (0)

void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);

// A CPU-reentrant lock that keeps multi-line dumps of different CPUs apart.
// Callers mask interrupts around it.
int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define no_printk(fmt, ...)                          \
    ({                                               \
        if (0)                                       \
            printk(fmt, ##__VA_ARGS__);              \
        0;                                           \
    })

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#endif
#define pr_devel(fmt, ...) no_printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)

#define printk_once(fmt, ...)                        \
    ({                                               \
        static bool __print_once;                    \
        bool __ret_print_once = !__print_once;       \
        if (!__print_once) {                         \
            __print_once = true;                     \
            printk(fmt, ##__VA_ARGS__);              \
        }                                            \
        unlikely(__ret_print_once);                  \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
