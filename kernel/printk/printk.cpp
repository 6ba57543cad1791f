// The log store: every message becomes one record of the ring. The level
// prefix is parsed here, continuation lines are appended to the caller's
// open record, oversize messages are cut, and a record is turned into the
// text lines consoles and syslog show.
#include <norix/jiffies.h>
#include <norix/ratelimit.h>
#include "internal.h"

#include <norix/kernel.h>
#include <norix/init.h>
#include <norix/percpu.h>
#include <norix/smp.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/wait.h>
#include <norix/devkmsg.h>

int console_printk[4] = {
    CONSOLE_LOGLEVEL_DEFAULT,
    MESSAGE_LOGLEVEL_DEFAULT,
    CONSOLE_LOGLEVEL_MIN,
    CONSOLE_LOGLEVEL_DEFAULT,
};

bool printk_time = true;
bool ignore_loglevel;
int suppress_printk;
int suppress_panic_printk;
int printk_delay_msec;

// The built-in buffer: 64 KiB of text, one descriptor per 32 bytes.
#define LOG_BUF_SHIFT 16
#define PRB_AVGBITS 5
#define __LOG_BUF_LEN (1u << LOG_BUF_SHIFT)

static char __log_buf[__LOG_BUF_LEN] __aligned(4);
static constinit prb_static_rings<LOG_BUF_SHIFT - PRB_AVGBITS> printk_rb_static_rings;
static struct printk_ringbuffer printk_rb_static =
    PRB_STATIC_INIT(printk_rb_static_rings, LOG_BUF_SHIFT - PRB_AVGBITS, __log_buf, LOG_BUF_SHIFT);
static struct printk_ringbuffer printk_rb_dynamic;

struct printk_ringbuffer *prb = &printk_rb_static;
static char *log_buf = __log_buf;
static u32 log_buf_len = __LOG_BUF_LEN;
static u32 new_log_buf_len;

static bool __printk_percpu_data_ready;

bool printk_percpu_data_ready(void) { return __atomic_load_n(&__printk_percpu_data_ready, __ATOMIC_ACQUIRE); }
char *log_buf_addr_get(void) { return log_buf; }
u32 log_buf_len_get(void) { return log_buf_len; }

u32 printk_caller_id(void)
{
    if (in_task())
        return (u32)printk_task_pid();
    return 0x80000000u + raw_smp_processor_id();
}

// Nesting depth of printing on this CPU: a console driver that prints while
// printing recurses at most this many levels.
#define PRINTK_MAX_RECURSION 3
static DEFINE_PER_CPU(u8, printk_count);
static DEFINE_PER_CPU(u8, printk_count_nmi);
static u8 printk_count_early;
static u8 printk_count_nmi_early;

static u8 *printk_recursion_counter(void)
{
    if (in_nmi())
        return printk_percpu_data_ready() ? this_cpu_ptr(&printk_count_nmi) : &printk_count_nmi_early;
    return printk_percpu_data_ready() ? this_cpu_ptr(&printk_count) : &printk_count_early;
}

bool suppress_message_printing(int level)
{
    return level >= console_loglevel && !ignore_loglevel;
}

u16 printk_parse_prefix(const char *text, int *level, enum printk_info_flags *flags)
{
    u16 prefix_len = 0;

    for (int kern_level; (kern_level = printk_get_level(text)); text += 2, prefix_len += 2) {
        if (kern_level == 'c') {
            if (flags)
                *flags = static_cast<printk_info_flags>(*flags | LOG_CONT);
        } else if (level && *level == LOGLEVEL_DEFAULT) {
            *level = kern_level - '0';
        }
    }
    return prefix_len;
}

static u16 printk_sprint(char *text, u16 size, int facility, enum printk_info_flags *flags, const char *fmt,
                         va_list args)
{
    u16 text_len = vscnprintf(text, size, fmt, args);

    // Only one trailing newline is dropped: "\n\n" still prints an empty line.
    if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        *flags = static_cast<printk_info_flags>(*flags | LOG_NEWLINE);
    }
    if (facility == 0) {
        u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
        if (prefix_len) {
            text_len -= prefix_len;
            memmove(text, text + prefix_len, text_len);
        }
    }
    return text_len;
}

static const char trunc_msg[] = "<truncated>";

static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
    // A message may take at most a quarter of the buffer.
    u32 max_text_len = log_buf_len / 4;

    if (*text_len > max_text_len)
        *text_len = max_text_len;
    *trunc_msg_len = sizeof(trunc_msg) - 1;
    if (*text_len >= *trunc_msg_len)
        *text_len -= *trunc_msg_len;
    else
        *trunc_msg_len = 0;
}

int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt, va_list args)
{
    enum printk_info_flags flags = static_cast<printk_info_flags>(0);
    struct prb_reserved_entry e;
    struct printk_record r;
    u16 trunc_msg_len = 0;
    char prefix_buf[8];
    unsigned long irqflags;
    u16 reserve_size;
    u16 text_len;
    int ret = 0;
    va_list args2;

    local_irq_save(irqflags);
    u8 *recursion = printk_recursion_counter();
    if (*recursion > PRINTK_MAX_RECURSION) {
        local_irq_restore(irqflags);
        return 0;
    }
    (*recursion)++;

    // Time and caller are taken before formatting, close to the call.
    u64 ts_nsec = sched_clock();
    u32 caller_id = printk_caller_id();

    // Format once into a tiny buffer only to learn the length, so that no
    // buffer of the full size is needed; +1 for the terminating NUL.
    va_copy(args2, args);
    int full_len = vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2);
    va_end(args2);
    reserve_size = full_len < 0 ? 1 : (u16)min_t(int, full_len + 1, LOG_LINE_MAX);

    if (facility == 0)
        printk_parse_prefix(prefix_buf, &level, &flags);
    if (level == LOGLEVEL_DEFAULT)
        level = default_message_loglevel;
    // A device message is never continued.
    if (dev_info)
        flags = static_cast<printk_info_flags>(flags | LOG_NEWLINE);

    if (flags & LOG_CONT) {
        prb_rec_init_wr(&r, reserve_size);
        if (prb_reserve_in_last(&e, prb, &r, caller_id, LOG_LINE_MAX)) {
            text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility, &flags, fmt, args);
            r.info->text_len += text_len;
            if (flags & LOG_NEWLINE) {
                r.info->flags |= LOG_NEWLINE;
                prb_final_commit(&e);
            } else {
                prb_commit(&e);
            }
            ret = text_len;
            goto out;
        }
    }

    prb_rec_init_wr(&r, reserve_size);
    if (!prb_reserve(&e, prb, &r)) {
        truncate_msg(&reserve_size, &trunc_msg_len);
        prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
        if (!prb_reserve(&e, prb, &r))
            goto out;
    }

    text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
    if (trunc_msg_len)
        memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
    r.info->text_len = text_len + trunc_msg_len;
    r.info->facility = facility;
    r.info->level = level & 7;
    r.info->flags = flags & 0x1f;
    r.info->ts_nsec = ts_nsec;
    r.info->caller_id = caller_id;
    if (dev_info)
        memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

    // An unterminated line stays open for a continuation.
    if (!(flags & LOG_NEWLINE))
        prb_commit(&e);
    else
        prb_final_commit(&e);
    ret = text_len + trunc_msg_len;
out:
    (*recursion)--;
    local_irq_restore(irqflags);
    return ret;
}

int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt, va_list args)
{
    bool in_sched = false;

    if (unlikely(suppress_printk))
        return 0;
    if (unlikely(suppress_panic_printk) && other_cpu_in_panic())
        return 0;

    if (level == LOGLEVEL_SCHED) {
        level = LOGLEVEL_DEFAULT;
        in_sched = true;
    }

    int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

    if (!in_sched) {
        // Preemption stays off while printing so that a waiter can take
        // the console over quickly.
        preempt_disable();
        if (console_trylock_spinning())
            console_unlock();
        preempt_enable();
        wake_up_klogd();
    } else {
        defer_console_output();
    }
    return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int vprintk_deferred(const char *fmt, va_list args)
{
    return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

int _printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk(fmt, args);
    va_end(args);
    return r;
}

int _printk_deferred(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_deferred(fmt, args);
    va_end(args);
    return r;
}

// Seconds and microseconds of a nanosecond count, with 32-bit arithmetic
// only (the 64-bit division helpers are not needed for this one divisor).
static void ns_to_sec_usec(u64 ns, unsigned long *sec, unsigned long *usec)
{
    const u64 nsec_per_sec = 1000000000ull;
    u64 q = 0, r = 0;

    for (int bit = 63; bit >= 0; bit--) {
        r = (r << 1) | ((ns >> bit) & 1);
        if (r >= nsec_per_sec) {
            r -= nsec_per_sec;
            q |= 1ull << bit;
        }
    }
    *sec = (unsigned long)q;
    *usec = (unsigned long)((u32)r / 1000u);
}

size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf)
{
    size_t len = 0;

    buf[0] = '\0';
    if (syslog)
        len = scnprintf(buf, PRINTK_PREFIX_MAX, "<%u>", (unsigned int)(info->facility << 3 | info->level));
    if (time) {
        unsigned long sec, usec;
        ns_to_sec_usec(info->ts_nsec, &sec, &usec);
        len += scnprintf(buf + len, PRINTK_PREFIX_MAX - len, "[%5lu.%06lu]", sec, usec);
        buf[len++] = ' ';
        buf[len] = '\0';
    }
    return len;
}

// Rewrite a record's text in place into lines that each carry the prefix
// and end in a newline. When the buffer is too small the line that no
// longer fits is cut and the rest dropped.
size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
    size_t text_len = r->info->text_len;
    size_t buf_size = r->text_buf_size;
    char *text = r->text_buf;
    char prefix[PRINTK_PREFIX_MAX];
    size_t len = 0;

    if (text_len > buf_size)
        text_len = buf_size;

    size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);

    for (;;) {
        const char *next = static_cast<const char *>(memchr(text, '\n', text_len));
        size_t line_len = next ? (size_t)(next - text) : text_len;

        // Room for the prefixed rest, its newline and the NUL?
        if (len + prefix_len + text_len + 1 + 1 > buf_size) {
            if (len + prefix_len + 1 + 1 > buf_size)
                break;
            text_len = buf_size - len - prefix_len - 1 - 1;
            if (line_len > text_len)
                line_len = text_len;
        }

        memmove(text + prefix_len, text, text_len);
        memcpy(text, prefix, prefix_len);
        len += prefix_len + line_len + 1;
        if (text_len == line_len) {
            // The last line gets the newline the store removed.
            text[prefix_len + line_len] = '\n';
            break;
        }
        text += prefix_len + line_len + 1;
        text_len -= line_len + 1;
    }

    if (buf_size > 0)
        r->text_buf[len] = '\0';
    return len;
}

static int __init ignore_loglevel_setup(char *str)
{
    ignore_loglevel = true;
    pr_info("printk: debug: ignoring loglevel setting.\n");
    return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

// Boot-time buffer growth needs the boot memory allocator and the size
// parser; both are referenced weakly so the log works before they exist.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid) __weak;
void memblock_free(void *ptr, size_t size) __weak;
unsigned long long memparse(const char *ptr, char **retptr) __weak;

static void __init log_buf_len_update(u64 size)
{
    if (size > (u64)(1u << 31)) {
        size = 1u << 31;
        pr_err("printk: log_buf over 2G is not supported.\n");
    }
    if (size) {
        u32 s = (u32)size;
        u32 p = 1;
        while (p < s)
            p <<= 1;
        size = p;
    }
    if (size > log_buf_len)
        new_log_buf_len = (u32)size;
}

static int __init log_buf_len_setup(char *str)
{
    if (!str || !memparse)
        return -EINVAL;
    log_buf_len_update(memparse(str, &str));
    return 0;
}
early_param("log_buf_len", log_buf_len_setup);

static void __init set_percpu_data_ready(void)
{
    __atomic_store_n(&__printk_percpu_data_ready, true, __ATOMIC_RELEASE);
}

// Copy one record of the built-in ring into the new one.
static u32 __init add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
    struct prb_reserved_entry e;
    struct printk_record dest_r;

    prb_rec_init_wr(&dest_r, r->info->text_len);
    if (!prb_reserve(&e, rb, &dest_r))
        return 0;

    memcpy(&dest_r.text_buf[0], &r->text_buf[0], r->info->text_len);
    dest_r.info->text_len = r->info->text_len;
    dest_r.info->facility = r->info->facility;
    dest_r.info->level = r->info->level;
    dest_r.info->flags = r->info->flags;
    dest_r.info->ts_nsec = r->info->ts_nsec;
    dest_r.info->caller_id = r->info->caller_id;
    memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));

    prb_final_commit(&e);
    return prb_record_text_space(&e);
}

static char setup_text_buf[PRINTKRB_RECORD_MAX] __initdata;

static unsigned int __init ilog2_u32(u32 v)
{
    unsigned int bits = 0;
    while (v >>= 1)
        bits++;
    return bits;
}

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    unsigned long elapsed = jiffies - *caller_jiffies;
    unsigned long interval = ((unsigned long)interval_msecs * HZ + 999) / 1000;
    if (*caller_jiffies && elapsed <= interval)
        return false;
    *caller_jiffies = jiffies;
    return true;
}

void __init setup_log_buf(int early)
{
    struct printk_info info;
    struct printk_record r;
    unsigned long flags;
    u64 seq;

    // The per-CPU areas exist by the second call.
    if (!early)
        set_percpu_data_ready();

    if (log_buf != __log_buf)
        return;

    if (!early && !new_log_buf_len) {
        int cpu_extra = (int)(nr_cpu_ids - 1) * 4096;
        if (cpu_extra > (int)(__LOG_BUF_LEN / 2)) {
            pr_info("printk: log_buf_len individual max cpu contribution: %d bytes\n", 4096);
            pr_info("printk: log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
            pr_info("printk: log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
            log_buf_len_update(cpu_extra + __LOG_BUF_LEN);
        }
    }
    if (!new_log_buf_len)
        return;

    unsigned long new_descs_count = new_log_buf_len >> PRB_AVGBITS;
    if (new_descs_count == 0) {
        pr_err("printk: new_log_buf_len: %lu too small\n", (unsigned long)new_log_buf_len);
        return;
    }

    size_t new_descs_size = new_descs_count * sizeof(struct prb_desc);
    size_t new_infos_size = new_descs_count * sizeof(struct printk_info);
    char *new_log_buf = nullptr;
    struct prb_desc *new_descs = nullptr;
    struct printk_info *new_infos = nullptr;

    if (memblock_alloc_try_nid)
        new_log_buf = static_cast<char *>(memblock_alloc_try_nid(new_log_buf_len, 4, 0, 0, -1));
    if (!new_log_buf) {
        pr_err("printk: log_buf_len: %lu text bytes not available\n", (unsigned long)new_log_buf_len);
        return;
    }
    new_descs = static_cast<struct prb_desc *>(memblock_alloc_try_nid(new_descs_size, 4, 0, 0, -1));
    if (!new_descs) {
        pr_err("printk: log_buf_len: %zu desc bytes not available\n", new_descs_size);
        memblock_free(new_log_buf, new_log_buf_len);
        return;
    }
    new_infos = static_cast<struct printk_info *>(memblock_alloc_try_nid(new_infos_size, 8, 0, 0, -1));
    if (!new_infos) {
        pr_err("printk: log_buf_len: %zu info bytes not available\n", new_infos_size);
        memblock_free(new_descs, new_descs_size);
        memblock_free(new_log_buf, new_log_buf_len);
        return;
    }

    prb_rec_init_rd(&r, &info, setup_text_buf, sizeof(setup_text_buf));
    prb_init(&printk_rb_dynamic, new_log_buf, ilog2_u32(new_log_buf_len), new_descs,
             ilog2_u32(new_descs_count), new_infos);

    u32 free = __LOG_BUF_LEN;
    local_irq_save(flags);
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    prb_for_each_record(0, &printk_rb_static, seq, &r)
        free -= add_to_rb(&printk_rb_dynamic, &r);
    prb = &printk_rb_dynamic;
    local_irq_restore(flags);

    // Records stored meanwhile (an NMI) are copied as well.
    prb_for_each_record(seq, &printk_rb_static, seq, &r)
        free -= add_to_rb(&printk_rb_dynamic, &r);

    if (seq != prb_next_seq(&printk_rb_static))
        pr_err("printk: dropped %llu messages\n", prb_next_seq(&printk_rb_static) - seq);

    pr_info("printk: log_buf_len: %u bytes\n", log_buf_len);
    pr_info("printk: early log buf free: %u(%u%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

// Readers of the log (syslog, /dev/kmsg) sleep here until records come.
DECLARE_WAIT_QUEUE_HEAD(log_wait);

// The machine-readable record form of /dev/kmsg and extended consoles:
// "PRI,SEQ,USEC,FLAG;" then the escaped text and the device lines.
size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info)
{
    u64 ts_usec = info->ts_nsec / 1000;
    return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (info->facility << 3) | info->level,
                     (unsigned long long)info->seq, (unsigned long long)ts_usec,
                     (info->flags & LOG_CONT) ? 'c' : '-', "");
}

// Bytes outside printable ASCII and the backslash itself are escaped, so a
// record is always one line.
static size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len, unsigned char endc)
{
    char *p = buf;
    char *e = buf + size;
    for (size_t i = 0; i < text_len; i++) {
        unsigned char c = text[i];
        if (c < ' ' || c >= 127 || c == '\\')
            p += scnprintf(p, e - p, "\\x%02x", c);
        else if (p < e)
            *p++ = c;
    }
    if (p < e)
        *p++ = endc;
    return p - buf;
}

static size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
    size_t val_len = strlen(val);
    if (!val_len)
        return 0;
    size_t len = msg_add_ext_text(buf, size, "", 0, ' ');
    len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
    len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
    return len;
}

size_t msg_print_ext_body(char *buf, size_t size, const char *text, size_t text_len,
                          const struct dev_printk_info *dev_info)
{
    size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');
    if (!dev_info)
        return len;
    len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
    len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
    return len;
}
