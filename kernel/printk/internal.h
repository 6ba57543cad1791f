#pragma once
// Shared between the log store, console flushing and console registration.
#include <norix/printk.h>
#include <norix/console.h>
#include <norix/preempt.h>
#include "printk_ringbuffer.h"

#ifndef in_nmi
#define in_nmi() false
#endif
#ifndef in_hardirq
#define in_hardirq() false
#endif
#ifndef in_serving_softirq
#define in_serving_softirq() false
#endif

#define PRINTK_PREFIX_MAX 32
#define PRINTK_MESSAGE_MAX 2048
#define PRINTKRB_RECORD_MAX 1024

extern struct printk_ringbuffer *prb;
// Readers of the log (syslog, /dev/kmsg) wait here for new records.
extern struct wait_queue_head log_wait;

// Formatting space of one console emission: the message with its prefixes
// goes to outbuf; scratchbuf holds raw text of extended records and the
// dropped-records notice.
struct printk_buffers {
    char outbuf[PRINTK_MESSAGE_MAX];
    char scratchbuf[PRINTKRB_RECORD_MAX];
};

struct printk_message {
    struct printk_buffers *pbufs;
    unsigned int outbuf_len;
    u64 seq;
    unsigned long dropped;
};

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended, bool may_suppress);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
bool suppress_message_printing(int level);
u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags);
int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt,
                  va_list args) __printf(4, 0);

// Flushes consoles for records stored by deferred printing; run from
// interrupt work once that exists.
void wake_up_klogd_work_func(void);

// Console lock internals.
bool console_trylock_spinning(void);
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);
bool console_is_usable(const struct console *con, short flags);
bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress);
extern int console_msg_format;
extern bool printk_console_no_auto_verbose;
#define MSG_FORMAT_SYSLOG 1

// The syslog reader position a console with CON_PRINTBUFFER starts from.
u64 syslog_start_seq(void);

// Registration state the console core shares with flushing.
void console_srcu_synchronize(void);

extern int panic_cpu;
#define PANIC_CPU_INVALID -1
static inline bool panic_in_progress(void) { return __atomic_load_n(&panic_cpu, __ATOMIC_RELAXED) != PANIC_CPU_INVALID; }

// Identity of the writer stored with each record: the task's PID in task
// context, 0x80000000 plus the CPU number in interrupt context.
u32 printk_caller_id(void);
int printk_task_pid(void);
u64 sched_clock(void);
