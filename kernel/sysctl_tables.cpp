// The base "kernel" and "vm" sysctl tables and the handlers of their own
// entries (taint mask, Ctrl-Alt-Del process).
//
// Entries whose variable or handler belongs to a subsystem this system
// does not have yet (tracing, modules, magic SysRq, lock debugging,
// performance events, RCU stall panics, swap tuning, write-back timing,
// cache dropping, the overcommit and mmap_min_addr handlers, vmstat
// refresh, threads-max) come with those subsystems.
#include <norix/sysctl.h>
#include <norix/kernel.h>
#include <norix/capability.h>
#include <norix/panic.h>
#include <norix/taint.h>
#include <norix/pid.h>
#include <norix/signal.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/swap.h>
#include <norix/pagemap.h>
#include <norix/vmstat.h>
#include <norix/dcache.h>
#include <norix/uidgid.h>
#include <norix/atomic.h>
#include <norix/init.h>
#include <norix/errno.h>

// Read-only constants of the kernel table.
static int ngroups_max = 65536;
static const int cap_last_cap = 40;

static int page_cluster_max = 31;
static int mmap_rnd_bits_min = 8;
static int mmap_rnd_bits_max = 16;

extern struct pid *cad_pid;

// The taint mask: bits can be added, never cleared.
static int proc_taint(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t;
    unsigned long tmptaint = get_taint();
    int err;

    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;

    t = *table;
    t.data = &tmptaint;
    t.maxlen = sizeof(tmptaint);
    err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    if (write) {
        if (panic_on_taint_nousertaint && (tmptaint & panic_on_taint))
            return -EINVAL;
        for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
            if ((1UL << i) & tmptaint)
                add_taint(i, LOCKDEP_STILL_OK);
    }
    return err;
}

// The process that receives the Ctrl-Alt-Del signal, in the reader's
// PID namespace.
static int proc_do_cad_pid(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct pid *new_pid;
    pid_t tmp;
    int r;

    tmp = pid_vnr(cad_pid);
    struct ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(tmp);
    r = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (r || !write)
        return r;

    new_pid = find_get_pid(tmp);
    if (!new_pid)
        return -ESRCH;
    put_pid(xchg(&cad_pid, new_pid));
    return 0;
}

static const struct ctl_table kern_table[] = {
    {
        .procname = "panic",
        .data = &panic_timeout,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "tainted",
        .maxlen = sizeof(long),
        .mode = 0644,
        .proc_handler = proc_taint,
    },
    {
        .procname = "sysctl_writes_strict",
        .data = &sysctl_writes_strict,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_NEG_ONE,
        .extra2 = SYSCTL_ONE,
    },
    {
        .procname = "print-fatal-signals",
        .data = &print_fatal_signals,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "cad_pid",
        .maxlen = sizeof(int),
        .mode = 0600,
        .proc_handler = proc_do_cad_pid,
    },
    {
        .procname = "overflowuid",
        .data = &overflowuid,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_MAXOLDUID,
    },
    {
        .procname = "overflowgid",
        .data = &overflowgid,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_MAXOLDUID,
    },
    {
        .procname = "pid_max",
        .data = &pid_max,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &pid_max_min,
        .extra2 = &pid_max_max,
    },
    {
        .procname = "panic_on_oops",
        .data = &panic_on_oops,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "panic_print",
        .data = &panic_print,
        .maxlen = sizeof(unsigned long),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
    {
        .procname = "ngroups_max",
        .data = &ngroups_max,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "cap_last_cap",
        .data = (void *)&cap_last_cap,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "randomize_va_space",
        .data = &randomize_va_space,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "panic_on_warn",
        .data = &panic_on_warn,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = SYSCTL_ONE,
    },
};

static const struct ctl_table vm_table[] = {
    {
        .procname = "page-cluster",
        .data = &page_cluster,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
        .extra2 = &page_cluster_max,
    },
    {
        .procname = "page_lock_unfairness",
        .data = &sysctl_page_lock_unfairness,
        .maxlen = sizeof(sysctl_page_lock_unfairness),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
    },
    {
        .procname = "max_map_count",
        .data = &sysctl_max_map_count,
        .maxlen = sizeof(sysctl_max_map_count),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
    },
    {
        .procname = "vfs_cache_pressure",
        .data = &sysctl_vfs_cache_pressure,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
    },
    {
        .procname = "legacy_va_layout",
        .data = &sysctl_legacy_va_layout,
        .maxlen = sizeof(sysctl_legacy_va_layout),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = SYSCTL_ZERO,
    },
    {
        .procname = "stat_interval",
        .data = &sysctl_stat_interval,
        .maxlen = sizeof(sysctl_stat_interval),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {
        .procname = "user_reserve_kbytes",
        .data = &sysctl_user_reserve_kbytes,
        .maxlen = sizeof(sysctl_user_reserve_kbytes),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
    {
        .procname = "admin_reserve_kbytes",
        .data = &sysctl_admin_reserve_kbytes,
        .maxlen = sizeof(sysctl_admin_reserve_kbytes),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
    {
        .procname = "mmap_rnd_bits",
        .data = &mmap_rnd_bits,
        .maxlen = sizeof(mmap_rnd_bits),
        .mode = 0600,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &mmap_rnd_bits_min,
        .extra2 = &mmap_rnd_bits_max,
    },
};

int __init sysctl_init_bases(void)
{
    register_sysctl_init("kernel", kern_table);
    register_sysctl_init("vm", vm_table);
    return 0;
}
