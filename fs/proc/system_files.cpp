// The files directly under /proc that describe the whole system: version,
// cmdline, meminfo, stat, uptime, loadavg, softirqs, interrupts, devices,
// consoles, filesystems and cpuinfo, and the tty directory.
#include "internal.h"
#include <norix/init.h>
#include <norix/mm.h>
#include <norix/mmzone.h>
#include <norix/vmstat.h>
#include <norix/highmem.h>
#include <norix/vmalloc.h>
#include <norix/percpu.h>
#include <norix/utsname.h>
#include <norix/kernel_stat.h>
#include <norix/interrupt.h>
#include <norix/irqnr.h>
#include <norix/jiffies.h>
#include <norix/timekeeping.h>
#include <norix/cpumask.h>
#include <norix/console.h>
#include <norix/pid_namespace.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/math64.h>
#include <norix/string.h>
#include <norix/slab.h>
#include "../../kernel/sched/loadavg.h"
#include <norix/sprintf.h>
#include <norix/seq_buf.h>
#include <compile.h>

// ---- version ----

// System name, release and version of the reader's UTS namespace.
static const char norix_proc_banner[] =
    "%s version %s (" NORIX_COMPILE_BY "@" NORIX_COMPILE_HOST ") (" NORIX_COMPILER ") %s\n";

static int version_proc_show(struct seq_file *m, void *v)
{
    struct new_utsname *uts = &init_uts_ns.name;
    seq_printf(m, norix_proc_banner, uts->sysname, uts->release, uts->version);
    return 0;
}

// ---- cmdline ----

static int cmdline_proc_show(struct seq_file *m, void *v)
{
    seq_puts(m, saved_command_line);
    seq_putc(m, '\n');
    return 0;
}

// ---- meminfo ----

static unsigned long node_pages(enum node_stat_item item)
{
    long v = (long)global_node_page_state(item);
    return v < 0 ? 0 : (unsigned long)v;
}

// Slab counters are kept in bytes.
static unsigned long node_bytes_as_pages(enum node_stat_item item)
{
    long v = (long)global_node_page_state(item);
    return v < 0 ? 0 : (unsigned long)v >> PAGE_SHIFT;
}

static unsigned long zone_pages(enum zone_stat_item item)
{
    long v = (long)global_zone_page_state(item);
    return v < 0 ? 0 : (unsigned long)v;
}

static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
    seq_put_decimal_ull_width(m, s, (unsigned long long)num << (PAGE_SHIFT - 10), 8);
    seq_write(m, " kB\n", 4);
}

// What can be had without swapping: free memory above the reserve, plus
// the reclaimable half of the page cache and of reclaimable kernel memory.
static unsigned long mem_available(unsigned long free, unsigned long file_lru, unsigned long reclaimable)
{
    long available = (long)free - (long)totalreserve_pages;
    long half = (long)file_lru / 2;
    available += (long)file_lru - half;
    available += (long)reclaimable - (long)reclaimable / 2;
    return available < 0 ? 0 : (unsigned long)available;
}

static int meminfo_proc_show(struct seq_file *m, void *v)
{
    unsigned long pages[NR_LRU_LISTS];
    for (int lru = 0; lru < NR_LRU_LISTS; lru++)
        pages[lru] = node_pages((enum node_stat_item)(NR_LRU_BASE + lru));

    unsigned long totalram = totalram_pages();
    unsigned long freeram = zone_pages(NR_FREE_PAGES);
    unsigned long sharedram = node_pages(NR_SHMEM);
    unsigned long totalhigh = totalhigh_pages();
    unsigned long freehigh = nr_free_highpages();
    unsigned long bufferram = 0; // no block devices
    unsigned long swapcache = node_pages(NR_SWAPCACHE);
    unsigned long sreclaimable = node_bytes_as_pages(NR_SLAB_RECLAIMABLE_B);
    unsigned long sunreclaim = node_bytes_as_pages(NR_SLAB_UNRECLAIMABLE_B);
    unsigned long misc_reclaimable = node_pages(NR_KERNEL_MISC_RECLAIMABLE);
    long cached = (long)node_pages(NR_FILE_PAGES) - (long)swapcache - (long)bufferram;
    if (cached < 0)
        cached = 0;
    unsigned long available =
        mem_available(freeram, pages[LRU_ACTIVE_FILE] + pages[LRU_INACTIVE_FILE], sreclaimable + misc_reclaimable);

    show_val_kb(m, "MemTotal:       ", totalram);
    show_val_kb(m, "MemFree:        ", freeram);
    show_val_kb(m, "MemAvailable:   ", available);
    show_val_kb(m, "Buffers:        ", bufferram);
    show_val_kb(m, "Cached:         ", (unsigned long)cached);
    show_val_kb(m, "SwapCached:     ", swapcache);
    show_val_kb(m, "Active:         ", pages[LRU_ACTIVE_ANON] + pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive:       ", pages[LRU_INACTIVE_ANON] + pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Active(anon):   ", pages[LRU_ACTIVE_ANON]);
    show_val_kb(m, "Inactive(anon): ", pages[LRU_INACTIVE_ANON]);
    show_val_kb(m, "Active(file):   ", pages[LRU_ACTIVE_FILE]);
    show_val_kb(m, "Inactive(file): ", pages[LRU_INACTIVE_FILE]);
    show_val_kb(m, "Unevictable:    ", pages[LRU_UNEVICTABLE]);
    show_val_kb(m, "Mlocked:        ", zone_pages(NR_MLOCK));
    show_val_kb(m, "HighTotal:      ", totalhigh);
    show_val_kb(m, "HighFree:       ", freehigh);
    show_val_kb(m, "LowTotal:       ", totalram - totalhigh);
    show_val_kb(m, "LowFree:        ", freeram - freehigh);
    show_val_kb(m, "SwapTotal:      ", 0);
    show_val_kb(m, "SwapFree:       ", 0);
    // Exact: after sync these must read 0, whatever the CPUs still hold.
    show_val_kb(m, "Dirty:          ", node_page_state_snapshot(NODE_DATA(0), NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:      ", node_page_state_snapshot(NODE_DATA(0), NR_WRITEBACK));
    show_val_kb(m, "AnonPages:      ", node_pages(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:         ", node_pages(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:          ", sharedram);
    show_val_kb(m, "KReclaimable:   ", sreclaimable + misc_reclaimable);
    show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
    show_val_kb(m, "SReclaimable:   ", sreclaimable);
    show_val_kb(m, "SUnreclaim:     ", sunreclaim);
    seq_printf(m, "KernelStack:    %8lu kB\n", node_pages(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:     ", node_pages(NR_PAGETABLE));
    show_val_kb(m, "SecPageTables:  ", node_pages(NR_SECONDARY_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:   ", 0);
    show_val_kb(m, "Bounce:         ", zone_pages(NR_BOUNCE));
    show_val_kb(m, "WritebackTmp:   ", node_pages(NR_WRITEBACK_TEMP));
    show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
    show_val_kb(m, "Committed_AS:   ", vm_memory_committed());
    seq_printf(m, "VmallocTotal:   %8lu kB\n", (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10);
    show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
    show_val_kb(m, "VmallocChunk:   ", 0);
    show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
    show_val_kb(m, "CmaTotal:       ", totalcma_pages);
    show_val_kb(m, "CmaFree:        ", zone_pages(NR_FREE_CMA_PAGES));
    return 0;
}

// ---- stat, uptime ----

static u64 get_idle_time(int cpu) { return kcpustat_cpu(cpu).cpustat[CPUTIME_IDLE]; }
static u64 get_iowait_time(int cpu) { return kcpustat_cpu(cpu).cpustat[CPUTIME_IOWAIT]; }

static void show_cpu_line(struct seq_file *p, const char *head, const u64 t[10])
{
    seq_puts(p, head);
    for (int i = 0; i < 10; i++)
        seq_put_decimal_ull(p, " ", nsec_to_clock_t(t[i]));
    seq_putc(p, '\n');
}

static void cpu_times(int cpu, u64 t[10])
{
    const u64 *cs = kcpustat_cpu(cpu).cpustat;
    t[0] = cs[CPUTIME_USER];
    t[1] = cs[CPUTIME_NICE];
    t[2] = cs[CPUTIME_SYSTEM];
    t[3] = get_idle_time(cpu);
    t[4] = get_iowait_time(cpu);
    t[5] = cs[CPUTIME_IRQ];
    t[6] = cs[CPUTIME_SOFTIRQ];
    t[7] = cs[CPUTIME_STEAL];
    t[8] = cs[CPUTIME_GUEST];
    t[9] = cs[CPUTIME_GUEST_NICE];
}

static int show_stat(struct seq_file *p, void *v)
{
    u64 sum[10] = {};
    u64 sum_intr = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    unsigned int sum_softirq = 0;
    unsigned int i;

    struct timespec64 boottime;
    getboottime64(&boottime);

    for_each_possible_cpu(i) {
        u64 t[10];
        cpu_times((int)i, t);
        for (int k = 0; k < 10; k++)
            sum[k] += t[k];
        for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
            unsigned int softirq_stat = kstat_softirqs_cpu(j, (int)i);
            per_softirq_sums[j] += softirq_stat;
            sum_softirq += softirq_stat;
        }
    }
    for (unsigned int irq = 0; irq < nr_irqs; irq++)
        sum_intr += kstat_irqs_usr(irq);

    show_cpu_line(p, "cpu ", sum);
    for_each_online_cpu(i) {
        u64 t[10];
        char head[16];
        cpu_times((int)i, t);
        snprintf(head, sizeof(head), "cpu%u", i);
        show_cpu_line(p, head, t);
    }

    seq_put_decimal_ull(p, "intr ", sum_intr);
    for (unsigned int irq = 0; irq < nr_irqs; irq++)
        seq_put_decimal_ull(p, " ", kstat_irqs_usr(irq));

    seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
               (unsigned long long)nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks,
               nr_running(), nr_iowait());

    seq_put_decimal_ull(p, "softirq ", sum_softirq);
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, " ", per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
    size_t size = 1024 + 128 * num_online_cpus() + 2 * nr_irqs;
    return single_open_size(file, show_stat, nullptr, size);
}

static const struct proc_ops stat_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = stat_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static int uptime_proc_show(struct seq_file *m, void *v)
{
    u64 idle_nsec = 0;
    unsigned int i;
    for_each_possible_cpu(i)
        idle_nsec += get_idle_time((int)i);

    struct timespec64 uptime = ns_to_timespec64((s64)ktime_get_boottime_ns());
    u32 rem;
    u64 idle_sec = div_u64_rem(idle_nsec, NSEC_PER_SEC, &rem);
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
               (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
               (unsigned long)(rem / (NSEC_PER_SEC / 100)));
    return 0;
}

// ---- loadavg ----

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

static int loadavg_proc_show(struct seq_file *m, void *v)
{
    unsigned long avnrun[3];
    get_avenrun(avnrun, FIXED_1 / 200, 0);
    struct pid_namespace *ns = proc_pid_ns(file_inode(m->file)->i_sb);
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
               LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
               nr_running(), nr_threads, (int)idr_get_cursor(&ns->idr) - 1);
    return 0;
}

// ---- softirqs ----

static int show_softirqs(struct seq_file *p, void *v)
{
    unsigned int i;
    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8u", i);
    seq_putc(p, '\n');
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
        seq_printf(p, "%12s:", softirq_to_name[j]);
        for_each_possible_cpu(i)
            seq_printf(p, " %10u", kstat_softirqs_cpu(j, (int)i));
        seq_putc(p, '\n');
    }
    return 0;
}

// ---- interrupts ----

// The interrupt code prints each line; position 0 carries the CPU header.
int show_interrupts(struct seq_file *p, void *v);

static void *int_seq_start(struct seq_file *f, loff_t *pos) { return (*pos <= (loff_t)nr_irqs) ? pos : nullptr; }

static void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos > (loff_t)nr_irqs)
        return nullptr;
    return pos;
}

static void int_seq_stop(struct seq_file *f, void *v) {}

static const struct seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

// ---- devices ----

// The character-device registry prints its regions of one major.
void chrdev_show(struct seq_file *f, unsigned int offset);

#define CHRDEV_MAJOR_MAX 512
#define BLKDEV_MAJOR_MAX 512

static int devinfo_show(struct seq_file *f, void *v)
{
    int i = (int)*(loff_t *)v;
    if (i < CHRDEV_MAJOR_MAX) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, i);
    } else {
        i -= CHRDEV_MAJOR_MAX;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        // No block-device majors are registered on this system.
    }
    return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos)
{
    if (*pos < (CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX))
        return pos;
    return nullptr;
}

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos >= (CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX))
        return nullptr;
    return pos;
}

static void devinfo_stop(struct seq_file *f, void *v) {}

static const struct seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

// ---- consoles ----

static int show_console_dev(struct seq_file *m, void *v)
{
    static const struct {
        int flag;
        char name;
    } con_flags[] = {
        { CON_ENABLED, 'E' }, { CON_CONSDEV, 'C' }, { CON_BOOT, 'B' },
        { CON_PRINTBUFFER, 'p' }, { CON_BRL, 'b' }, { CON_ANYTIME, 'a' },
    };
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    auto *con = (struct console *)v;
    short con_flags_val = console_srcu_read_flags(con);
    unsigned int a;
    for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); ++a)
        flags[a] = (con_flags_val & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = 0;

    seq_setwidth(m, 21 - 1);
    seq_printf(m, "%s%d", con->name, con->index);
    seq_pad(m, ' ');
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-',
               flags);
    // No tty driver stands behind a console yet, so no device number
    // follows.
    seq_putc(m, '\n');
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
    struct console *con;
    loff_t off = 0;
    console_list_lock();
    for_each_console(con)
        if (off++ == *pos)
            break;
    return con;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *con = (struct console *)v;
    ++*pos;
    return hlist_entry_safe(con->node.next, struct console, node);
}

static void c_stop(struct seq_file *m, void *v) { console_list_unlock(); }

static const struct seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

// ---- filesystems ----

// The type registry writes its list into a seq_buf: give it the free space.
static int filesystems_show(struct seq_file *m, void *v)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    struct seq_buf s;
    seq_buf_init(&s, buf, size);
    filesystems_proc_show(&s);
    seq_commit(m, seq_buf_has_overflowed(&s) ? -1 : (int)s.len);
    return 0;
}

// ---- cpuinfo ----

extern const struct seq_operations cpuinfo_op;

static int cpuinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &cpuinfo_op); }

static const struct proc_ops cpuinfo_proc_ops = {
    .proc_flags = PROC_ENTRY_PERMANENT,
    .proc_open = cpuinfo_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release,
};

// ---- tty ----

static struct proc_dir_entry *proc_tty_driver;

void __init proc_tty_init(void)
{
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // The driver directory may hold serial lines' data: owner only.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}

// ---- Registration ----

static int __init proc_system_files_init(void)
{
    struct proc_dir_entry *pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
    if (pde) {
        pde->flags |= PROC_ENTRY_PERMANENT;
        pde->size = (loff_t)strlen(saved_command_line) + 1;
    }
    proc_create_seq("consoles", 0, nullptr, &consoles_op);
    proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
    pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
    if (pde)
        pde->flags |= PROC_ENTRY_PERMANENT;
    proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
    struct {
        const char *name;
        int (*show)(struct seq_file *, void *);
    } singles[] = {
        { "loadavg", loadavg_proc_show }, { "meminfo", meminfo_proc_show }, { "uptime", uptime_proc_show },
        { "version", version_proc_show }, { "softirqs", show_softirqs },   { "filesystems", filesystems_show },
    };
    for (auto &s : singles) {
        pde = proc_create_single(s.name, 0, nullptr, s.show);
        if (pde)
            pde->flags |= PROC_ENTRY_PERMANENT;
    }
    proc_create("stat", 0, nullptr, &stat_proc_ops);
    return 0;
}
fs_initcall(proc_system_files_init);
