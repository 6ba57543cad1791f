// syslog(2): the destructive reader, reading the newest records since the
// last clear, the console-level actions, and who may use which action.
#include "internal.h"

#include <norix/capability.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/pid.h>
#include <norix/seqlock.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/syscalls.h>
#include <norix/syslog.h>
#include <norix/sysctl.h>
#include <norix/uaccess.h>
#include <norix/wait.h>
#include <norix/init.h>

int dmesg_restrict;

// The destructive reader's place: the next record, the bytes of it already
// returned by a partial read, and the time flag that record was begun with.
static DEFINE_MUTEX(syslog_lock);
static u64 syslog_seq;
static size_t syslog_partial;
static bool syslog_time;

// The first record after the last clear: read without the lock, so kept in
// two copies behind a latch.
struct latched_seq {
    seqcount_latch_t latch;
    u64 val[2];
};
static struct latched_seq clear_seq = { SEQCNT_LATCH_ZERO(clear_seq.latch), { 0, 0 } };

// The console level saved by "console off", -1 when none is.
static int saved_console_loglevel = LOGLEVEL_DEFAULT;

static void latched_seq_write(struct latched_seq *ls, u64 val)
{
    raw_write_seqcount_latch(&ls->latch);
    ls->val[0] = val;
    raw_write_seqcount_latch(&ls->latch);
    ls->val[1] = val;
}

static u64 latched_seq_read_nolock(struct latched_seq *ls)
{
    unsigned int seq;
    u64 val;
    do {
        seq = raw_read_seqcount_latch(&ls->latch);
        val = ls->val[seq & 0x1];
    } while (raw_read_seqcount_latch_retry(&ls->latch, seq));
    return val;
}

u64 syslog_start_seq(void)
{
    // Boot consoles register before anything can sleep or read the log.
    if (system_state < SYSTEM_SCHEDULING)
        return syslog_seq;
    guard<mutex> g(&syslog_lock);
    return syslog_seq;
}

u64 syslog_clear_seq(void) { return latched_seq_read_nolock(&clear_seq); }

static bool syslog_action_restricted(int type)
{
    if (dmesg_restrict)
        return true;
    // Reading everything and the buffer size are open to all unless
    // dmesg_restrict says otherwise.
    return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
    // /proc/kmsg was checked when it was opened.
    if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
        return 0;
    if (!syslog_action_restricted(type))
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        pr_warn_once("printk: %s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
                     current->comm, task_pid_nr(current));
        return 0;
    }
    return -EPERM;
}

// Bytes the record takes in syslog text form: every line gets the prefix
// and the last one a newline.
static size_t get_record_print_text_size(struct printk_info *info, unsigned int line_count, bool syslog, bool time)
{
    char prefix[PRINTK_PREFIX_MAX];
    size_t prefix_len = info_print_prefix(info, syslog, time, prefix);
    return prefix_len * line_count + info->text_len + 1;
}

static int syslog_print(char *buf, int size)
{
    struct printk_info info;
    struct printk_record r;
    int len = 0;
    u64 seq;

    char *text = static_cast<char *>(kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

    mutex_lock(&syslog_lock);
    // Wait for the record at the reader's place; another reader may move
    // the place meanwhile, then wait for the new one.
    do {
        seq = syslog_seq;
        mutex_unlock(&syslog_lock);
        len = wait_event_interruptible(log_wait, prb_read_valid(prb, seq, nullptr));
        mutex_lock(&syslog_lock);
        if (len)
            goto out;
    } while (syslog_seq != seq);

    while (size > 0) {
        if (!prb_read_valid(prb, syslog_seq, &r))
            break;
        if (r.info->seq != syslog_seq) {
            // Records were lost: go on with the oldest still there.
            syslog_seq = r.info->seq;
            syslog_partial = 0;
        }
        // The time flag is fixed for the whole of one record.
        if (!syslog_partial)
            syslog_time = printk_time;

        size_t skip = syslog_partial;
        size_t n = record_print_text(&r, true, syslog_time);
        if (n - syslog_partial <= (size_t)size) {
            // The rest of the record fits.
            n -= syslog_partial;
            syslog_seq++;
            syslog_partial = 0;
        } else if (!len) {
            // A record larger than the buffer goes out in pieces.
            n = size;
            syslog_partial += n;
        } else {
            n = 0;
        }
        if (!n)
            break;

        mutex_unlock(&syslog_lock);
        bool fault = copy_to_user(buf, text + skip, n);
        mutex_lock(&syslog_lock);
        if (fault) {
            if (!len)
                len = -EFAULT;
            break;
        }
        len += n;
        size -= n;
        buf += n;
    }
out:
    mutex_unlock(&syslog_lock);
    kfree(text);
    return len;
}

// The first record from `seq` on such that it and every later one (up to
// max_seq) fit in size bytes of text.
static u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
    struct printk_info info;
    unsigned int line_count;
    size_t len = 0;
    u64 seq;

    prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
        if (info.seq >= max_seq)
            break;
        len += get_record_print_text_size(&info, line_count, syslog, time);
    }
    // Drop the oldest records until the rest fits.
    if (seq < max_seq)
        max_seq = seq;
    prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
        if (len <= size || info.seq >= max_seq)
            break;
        len -= get_record_print_text_size(&info, line_count, syslog, time);
    }
    return seq;
}

static int syslog_print_all(char *buf, int size, bool clear)
{
    struct printk_info info;
    struct printk_record r;
    int len = 0;
    u64 seq;

    char *text = static_cast<char *>(kmalloc(PRINTK_MESSAGE_MAX, GFP_KERNEL));
    if (!text)
        return -ENOMEM;

    bool time = printk_time;
    seq = find_first_fitting_seq(latched_seq_read_nolock(&clear_seq), (u64)-1, size, true, time);

    prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);
    prb_for_each_record(seq, prb, seq, &r) {
        int textlen = (int)record_print_text(&r, true, time);
        if (len + textlen > size) {
            // This record stays for the next reader.
            seq--;
            break;
        }
        if (copy_to_user(buf + len, text, textlen))
            len = -EFAULT;
        else
            len += textlen;
        if (len < 0)
            break;
    }

    if (clear) {
        guard<mutex> g(&syslog_lock);
        latched_seq_write(&clear_seq, seq);
    }
    kfree(text);
    return len;
}

static void syslog_clear(void)
{
    guard<mutex> g(&syslog_lock);
    latched_seq_write(&clear_seq, prb_next_seq(prb));
}

// Bytes (or, for /proc/kmsg, records) the destructive reader has not read.
static int syslog_size_unread(int source)
{
    struct printk_info info;
    unsigned int line_count;
    guard<mutex> g(&syslog_lock);

    if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr))
        return 0;
    if (info.seq != syslog_seq) {
        syslog_seq = info.seq;
        syslog_partial = 0;
    }
    if (source == SYSLOG_FROM_PROC)
        return (int)(prb_next_seq(prb) - syslog_seq);

    bool time = syslog_partial ? syslog_time : printk_time;
    int error = 0;
    u64 seq;
    prb_for_each_info(syslog_seq, prb, seq, &info, &line_count) {
        error += (int)get_record_print_text_size(&info, line_count, true, time);
        time = printk_time;
    }
    return error - (int)syslog_partial;
}

int do_syslog(int type, char *buf, int len, int source)
{
    int error = check_syslog_permissions(type, source);
    if (error)
        return error;

    switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
        return 0;
    case SYSLOG_ACTION_READ:
    case SYSLOG_ACTION_READ_ALL:
    case SYSLOG_ACTION_READ_CLEAR:
        if (!buf || len < 0)
            return -EINVAL;
        if (!len)
            return 0;
        if (!access_ok(buf, len))
            return -EFAULT;
        if (type == SYSLOG_ACTION_READ)
            return syslog_print(buf, len);
        return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
        syslog_clear();
        return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
        if (saved_console_loglevel == LOGLEVEL_DEFAULT)
            saved_console_loglevel = console_loglevel;
        console_loglevel = minimum_console_loglevel;
        return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
        if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
            console_loglevel = saved_console_loglevel;
            saved_console_loglevel = LOGLEVEL_DEFAULT;
        }
        return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
        if (len < 1 || len > 8)
            return -EINVAL;
        if (len < minimum_console_loglevel)
            len = minimum_console_loglevel;
        console_loglevel = len;
        // A level set by hand outlasts "console on".
        saved_console_loglevel = LOGLEVEL_DEFAULT;
        return 0;
    case SYSLOG_ACTION_SIZE_UNREAD:
        return syslog_size_unread(source);
    case SYSLOG_ACTION_SIZE_BUFFER:
        return (int)log_buf_len_get();
    default:
        return -EINVAL;
    }
}

long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }

// Changing the restriction needs CAP_SYS_ADMIN, not only write access.
static int proc_dointvec_minmax_sysadmin(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                         loff_t *ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table syslog_sysctls[] = {
    {
        .procname = "dmesg_restrict",
        .data = &dmesg_restrict,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax_sysadmin,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_ONE,
    },
};

static int __init syslog_sysctl_init(void)
{
    register_sysctl_init("kernel", syslog_sysctls);
    return 0;
}
late_initcall(syslog_sysctl_init);
