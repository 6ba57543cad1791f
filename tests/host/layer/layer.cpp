// Host stand-ins for CPUs, the log and the warning and panic paths. The log
// functions are weak so that a test linking the real printk code uses it.
#include <norix/cpuhotplug.h>
#include <norix/kernel.h>
#include <norix/percpu.h>
#include <norix/writeback.h>
#include <host/layer.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

thread_local unsigned long host_irq_flags;
thread_local unsigned int host_cpu_id;
thread_local struct task_struct *host_current_task;
thread_local int host_preempt_count;
// Weak: a test linking lib/cpumask.cpp gets the kernel's own.
__attribute__((weak)) unsigned int nr_cpu_ids = NR_CPUS;
unsigned long __per_cpu_offset[NR_CPUS];

extern "C" char __start_norix_percpu[] __attribute__((weak));
extern "C" char __stop_norix_percpu[] __attribute__((weak));

static char *percpu_copies[NR_CPUS];

// Give every CPU but 0 its own copy of the per-CPU section.
__attribute__((constructor)) static void host_percpu_setup()
{
    size_t size = __stop_norix_percpu - __start_norix_percpu;
    if (!__start_norix_percpu || !size)
        return;
    for (unsigned cpu = 1; cpu < NR_CPUS; cpu++) {
        char *copy = static_cast<char *>(std::malloc(size));
        std::memcpy(copy, __start_norix_percpu, size);
        percpu_copies[cpu] = copy;
        __per_cpu_offset[cpu] = copy - __start_norix_percpu;
    }
}

void host_set_cpu(unsigned int cpu) { host_cpu_id = cpu; }

static std::mutex log_lock;
static std::string log_text;
static bool log_stderr;
static unsigned long warn_count;

static void log_append(const char *text)
{
    std::lock_guard<std::mutex> g(log_lock);
    log_text += text;
    if (log_stderr)
        std::fputs(text, stderr);
}

std::string host_take_log()
{
    std::lock_guard<std::mutex> g(log_lock);
    std::string s;
    s.swap(log_text);
    return s;
}

void host_log_to_stderr(bool on) { log_stderr = on; }
unsigned long host_warn_count() { return __atomic_load_n(&warn_count, __ATOMIC_RELAXED); }

__attribute__((weak)) int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
    log_append(buf);
    return n;
}

__attribute__((weak)) int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

__attribute__((weak)) int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

__attribute__((weak)) int _printk_deferred(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

// Every message is kept: tests read them all.
__attribute__((weak)) int __printk_ratelimit(const char *func) { return 1; }

__attribute__((weak)) void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    __atomic_fetch_add(&warn_count, 1, __ATOMIC_RELAXED);
    char buf[512];
    std::snprintf(buf, sizeof(buf), "WARNING: at %s:%d\n", file, line);
    log_append(buf);
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        log_append(buf);
    }
}

__attribute__((weak)) void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("Kernel panic - not syncing: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::abort();
}

__attribute__((weak)) void __bug(const char *file, int line)
{
    std::fprintf(stderr, "kernel BUG at %s:%d!\n", file, line);
    std::abort();
}

__attribute__((weak)) void dump_stack(void) { log_append("Call trace: (host)\n"); }

__attribute__((weak)) void add_taint(unsigned flag, int lockdep_ok) {}

// No symbol table is linked unless a test brings kernel/kallsyms.cpp:
// every address belongs to no symbol.
__attribute__((weak)) int sprint_symbol(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) int sprint_symbol_build_id(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) int sprint_backtrace(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}
__attribute__((weak)) int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}

static unsigned long tlb_flushes, tlb_flush_start, tlb_flush_end;
void host_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    __atomic_fetch_add(&tlb_flushes, 1, __ATOMIC_RELAXED);
    tlb_flush_start = start;
    tlb_flush_end = end;
}
unsigned long host_tlb_flushes() { return __atomic_load_n(&tlb_flushes, __ATOMIC_RELAXED); }
void host_last_tlb_flush(unsigned long *start, unsigned long *end)
{
    *start = tlb_flush_start;
    *end = tlb_flush_end;
}

// CPU hotplug: the host CPUs never come or go, so a registered callback is
// recorded nowhere and never called.
__attribute__((weak)) int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
                                              int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
                                              bool multi_instance)
{
    return 0;
}

// The block layer's start-up, for tests that link the VFS or memory set-up
// without it: there is no block-device file system and no buffer cache.
__attribute__((weak)) void bdev_cache_init(void) {}
__attribute__((weak)) void buffer_init(void) {}

// The scheduler flushes a sleeping task's block plug; tests without the
// block layer never have one.
struct blk_plug;
__attribute__((weak)) void blk_flush_plug(struct blk_plug *plug, bool async) {}

// Inodes of tests without a page cache have no backing device: they all
// share one writeback context that nothing flushes.
__attribute__((weak)) struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    static struct backing_dev_info *bdi = [] {
        auto *b = new backing_dev_info();
        b->wb.bdi = b;
        spin_lock_init(&b->wb.list_lock);
        INIT_LIST_HEAD(&b->wb.b_dirty);
        INIT_LIST_HEAD(&b->wb.b_io);
        INIT_LIST_HEAD(&b->wb.b_more_io);
        INIT_LIST_HEAD(&b->wb.b_dirty_time);
        b->wb.avg_write_bandwidth = INIT_BW;
        return b;
    }();
    return bdi;
}

// Tests without the flusher: a context that gains dirty inodes wakes no
// one, and timestamp-only inodes expire unattended.
__attribute__((weak)) void wb_wakeup_delayed(struct bdi_writeback *wb) {}
__attribute__((weak)) void wakeup_dirtytime_writeback_all(void) {}

// Tests of in-memory file systems without the flusher or sync: writing an
// inode now is handing its metadata to the file system, and a file system
// has nothing else to write back.
__attribute__((weak)) int write_inode_now(struct inode *inode, int sync)
{
    spin_lock(&inode->i_lock);
    unsigned long dirty = inode->i_state & I_DIRTY_ALL;
    inode->i_state &= ~I_DIRTY_ALL;
    spin_unlock(&inode->i_lock);
    if ((dirty & (I_DIRTY_INODE | I_DIRTY_TIME)) && inode->i_sb->s_op->write_inode)
        return inode->i_sb->s_op->write_inode(inode, nullptr);
    return 0;
}
__attribute__((weak)) int sync_filesystem(struct super_block *sb) { return 0; }

// Page-cache tests without the block layer, the flusher or sync: plugs
// batch nothing, no sync waits on inodes under writeback, flushers are
// never woken, and a range sync is the file's own fsync.
__attribute__((weak)) void blk_start_plug(struct blk_plug *plug) {}
__attribute__((weak)) void blk_finish_plug(struct blk_plug *plug) {}
__attribute__((weak)) void sb_mark_inode_writeback(struct inode *inode) {}
__attribute__((weak)) void sb_clear_inode_writeback(struct inode *inode) {}
__attribute__((weak)) void wakeup_flusher_threads(enum wb_reason reason) {}
__attribute__((weak)) void wb_start_background_writeback(struct bdi_writeback *wb) {}
__attribute__((weak)) struct block_device *I_BDEV(struct inode *inode) { return nullptr; }
__attribute__((weak)) int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op || !file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}
// No device reserves a share of the dirty threshold, and the aging of
// writeout shares never ends a period.
__attribute__((weak)) unsigned int bdi_min_ratio;
__attribute__((weak)) int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
__attribute__((weak)) int timer_delete_sync(struct timer_list *timer) { return 0; }
// Swap tests without the block layer: no device discards.
__attribute__((weak)) int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects,
                                               gfp_t gfp_mask)
{
    return -EOPNOTSUPP;
}
