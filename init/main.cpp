// The start-up road: start_kernel runs once on the boot CPU with the MMU on,
// interrupts masked and init_task as the current task. Each step relies on
// what the earlier ones set up, so their order is fixed.
#include "bootargs.h"
#include "do_mounts.h"

#include <norix/net_namespace.h>
#include <norix/init_syscalls.h>
#include <norix/binfmts.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/err.h>
#include <norix/console.h>
#include <norix/random.h>

#include <asm/setup.h>
#include <asm/smp_ops.h>
#include <norix/usertest.h>
#include <norix/sysctl.h>
#include <norix/seq_file.h>
#include <norix/proc_fs.h>
#include <norix/init.h>
#include <norix/device.h>
#include <norix/workqueue.h>
#include <norix/kallsyms.h>
#include <norix/ktime.h>
#include <norix/slab.h>
#include <norix/sched.h>
#if __has_include(<norix/timekeeping.h>)
#include <norix/timekeeping.h>
#else
ktime_t ktime_get(void);
#endif
#include <norix/cpu.h>
#include <norix/initrd.h>
#include <norix/irq.h>
#include <norix/irqflags.h>
#include <norix/kernel.h>
#include <norix/list.h>
#include <norix/highmem.h>
#include <norix/hrtimer.h>
#include <norix/timer.h>
#include <norix/maple_tree.h>
#include <norix/xarray.h>
#include <norix/interrupt.h>
#include <norix/delay.h>
#include <asm/irq.h>
#include <asm/mach/time.h>
#include <norix/mm.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/memblock.h>
#include <norix/moduleparam.h>
#include <norix/sched/task.h>
#include <norix/cred.h>
#include <norix/utsname.h>
#include <norix/proc_ns.h>
#include <norix/signal.h>
#include <norix/pid.h>
#include <norix/dcache.h>
#include <norix/pagemap.h>
#include <norix/smp.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/utsname.h>
#include <norix/sched_clock.h>
#include <norix/tick.h>
#include <norix/timekeeping.h>
#include <norix/async.h>
#include <norix/completion.h>
#include <norix/cpuhotplug.h>
#include <norix/kthread.h>
#include <norix/pid_namespace.h>
#include <norix/rcupdate.h>
#include <norix/rcutree.h>

#ifndef SMP_CACHE_BYTES
#define SMP_CACHE_BYTES 64
#endif

enum system_states system_state __read_mostly = SYSTEM_BOOTING;
bool early_boot_irqs_disabled __read_mostly;
// This configuration patches no code at run time; options parsed from here
// on may still flip static keys.
bool static_key_initialized __read_mostly;

void __init setup_command_line(char *command_line)
{
    size_t len = strlen(boot_command_line) + 1;
    saved_command_line = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
    if (!saved_command_line)
        panic("%s: Failed to allocate %zu bytes\n", __func__, len);
    strcpy(saved_command_line, boot_command_line);
    saved_command_line_len = strlen(saved_command_line);

    len = strlen(command_line) + 1;
    static_command_line = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
    if (!static_command_line)
        panic("%s: Failed to allocate %zu bytes\n", __func__, len);
    strcpy(static_command_line, command_line);
}

// Reports the words handed to the first program: a typing error in an
// option otherwise ends up there unnoticed.
static void __init print_unknown_bootoptions(void)
{
    if (panic_later)
        return;
    // Slots 0 of argv and 0 and 1 of envp hold the defaults.
    if (!argv_init[1] && !envp_init[2])
        return;

    size_t len = 1;
    for (const char **p = &argv_init[1]; *p; p++)
        len += strlen(*p) + 1;
    for (const char **p = &envp_init[2]; *p; p++)
        len += strlen(*p) + 1;

    char *unknown_options = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
    if (!unknown_options) {
        pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
        return;
    }
    char *end = unknown_options;
    for (const char **p = &argv_init[1]; *p; p++)
        end += sprintf(end, " %s", *p);
    for (const char **p = &envp_init[2]; *p; p++)
        end += sprintf(end, " %s", *p);

    pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
              &unknown_options[1]);
    memblock_free(unknown_options, len);
}

void __init __weak trap_init(void) {}
// The exception-entry self-checks, when asked for on the command line.
void entry_selftest(void);
void __init __weak poking_init(void) {}
void __init __weak pgtable_cache_init(void) {}

struct blacklist_entry {
    struct list_head next;
    char *buf;
};

static LIST_HEAD(blacklisted_initcalls);

static int __init initcall_blacklist(char *str)
{
    char *str_entry;

    // Every token counts, empty ones included.
    while ((str_entry = strsep(&str, ","))) {
        pr_debug("blacklisting initcall %s\n", str_entry);
        auto *entry = static_cast<struct blacklist_entry *>(
            memblock_alloc(sizeof(struct blacklist_entry), SMP_CACHE_BYTES));
        if (!entry)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(struct blacklist_entry));
        size_t len = strlen(str_entry) + 1;
        entry->buf = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
        if (!entry->buf)
            panic("%s: Failed to allocate %zu bytes\n", __func__, len);
        strcpy(entry->buf, str_entry);
        list_add(&entry->next, &blacklisted_initcalls);
    }
    return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

static bool initcall_blacklisted(initcall_t fn)
{
    struct blacklist_entry *entry;
    char fn_name[KSYM_SYMBOL_LEN];

    if (list_empty(&blacklisted_initcalls))
        return false;

    sprint_symbol_no_offset(fn_name, (unsigned long)fn);
    // A module function reads "name [module]": the name alone counts.
    strreplace(fn_name, ' ', '\0');

    list_for_each_entry(entry, &blacklisted_initcalls, next) {
        if (!strcmp(fn_name, entry->buf)) {
            pr_debug("initcall %s blacklisted\n", fn_name);
            return true;
        }
    }
    return false;
}

bool initcall_debug;
static int __init initcall_debug_setup(char *str)
{
    initcall_debug = true;
    return 1;
}
__setup("initcall_debug", initcall_debug_setup);

static ktime_t initcall_calltime;

static void trace_initcall_start_cb(initcall_t fn)
{
    printk(KERN_DEBUG "calling  %pS @ %i\n", fn, current->pid);
    initcall_calltime = ktime_get();
}

static void trace_initcall_finish_cb(initcall_t fn, int ret)
{
    s64 duration = div_s64(ktime_get() - initcall_calltime, 1000);
    printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", fn, ret, (long long)duration);
}

int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    char msgbuf[64];
    int ret;

    if (initcall_blacklisted(fn))
        return -EPERM;

    if (initcall_debug)
        trace_initcall_start_cb(fn);
    ret = fn();
    if (initcall_debug)
        trace_initcall_finish_cb(fn, ret);

    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        preempt_count_set(count);
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pS returned with %s\n", fn, msgbuf);
    return ret;
}

extern "C" initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];

static initcall_t *initcall_levels[] __initdata = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// Named as the level parameters are (module_param's level argument).
static const char *initcall_level_names[] __initdata = {
    "pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

static void __init do_initcall_level(int level, char *command_line)
{
    // Parsing cuts the line up: each level gets a fresh copy.
    strcpy(command_line, saved_command_line);
    parse_args(initcall_level_names[level], command_line, __start___param, __stop___param - __start___param,
               level, level, nullptr, ignore_unknown_bootoption);

    for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
    size_t len = saved_command_line_len + 1;
    char *command_line = static_cast<char *>(kzalloc(len, GFP_KERNEL));
    if (!command_line)
        panic("%s: Failed to allocate %zu bytes\n", __func__, len);

    for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
        do_initcall_level(level, command_line);

    kfree(command_line);
}

static void __init do_pre_smp_initcalls(void)
{
    for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

// PID 1 starts nothing before kthreadd is known to kthread_create.
static DECLARE_COMPLETION(kthreadd_done);
struct pid *cad_pid;

static noinline void __init do_basic_setup(void)
{
    // To come: cpuset_init_smp(), init_irq_proc().
    driver_init();
    do_initcalls();
}

// The scheduler's domains once every CPU is up (the scheduler's).
void sched_init_smp(void);

// Descriptors 0, 1 and 2 of PID 1, which the first program inherits.
static void __init console_on_rootfs(void)
{
    struct file *file = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(file)) {
        pr_err("Warning: unable to open an initial console.\n");
        return;
    }
    init_dup(file);
    init_dup(file);
    init_dup(file);
    fput(file);
}

static noinline void __init kernel_init_freeable(void)
{
    // From here allocations may sleep and do I/O.
    gfp_allowed_mask = __GFP_BITS_MASK;
    // To come: the allowed memory nodes (one node, all of them already).
    cad_pid = get_task_pid(current, PIDTYPE_PID);
    smp_prepare_cpus(setup_max_cpus);
    workqueue_init();
    // The memory self-check (only when asked for on the command line) waits
    // for work items of its own: it runs once there are workers.
    mm_selftest();
    // To come: init_mm_internals(), rcu_init_tasks_generic().
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();
    workqueue_init_topology();
    page_alloc_init_late();
    do_basic_setup();
    wait_for_initramfs();
    console_on_rootfs();

    // The test launcher runs its programs from the initial RAM file system
    // as it stands.
    if (usertest_wanted())
        return;
    // Without an init program in the initial RAM file system the real root
    // takes its place.
    if (init_eaccess(ramdisk_execute_command) != 0) {
        ramdisk_execute_command = nullptr;
        prepare_namespace();
    }
}

static int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    pr_info("Run %s as init process\n", init_filename);
    pr_debug("  with arguments:\n");
    for (const char *const *p = argv_init; *p; p++)
        pr_debug("    %s\n", *p);
    pr_debug("  with environment:\n");
    for (const char *const *p = envp_init; *p; p++)
        pr_debug("    %s\n", *p);
    return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

static void mark_readonly(void)
{
    if (rodata_enabled)
        mark_rodata_ro();
    else
        pr_info("Kernel memory protection disabled.\n");
}

// PID 1: finishes start-up, then becomes the first program.
static int kernel_init(void *unused)
{
    wait_for_completion(&kthreadd_done);
    kernel_init_freeable();
    // Every asynchronous start-up call must be done before its memory goes.
    async_synchronize_full();

    system_state = SYSTEM_FREEING_INITMEM;
    free_initmem();
    mark_readonly();

    system_state = SYSTEM_RUNNING;
    // Grace periods stop being expedited once booting is over.
    rcu_end_inkernel_boot();
    do_sysctl_args();

    if (usertest_wanted()) {
        usertest_run();
        for (;;) {
            set_current_state(TASK_IDLE);
            schedule();
        }
    }

    if (ramdisk_execute_command) {
        int ret = run_init_process(ramdisk_execute_command);
        if (!ret)
            return 0;
        pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = run_init_process(execute_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    static const char *const fallback_inits[] = { "/sbin/init", "/etc/init", "/bin/init", "/bin/sh" };
    for (const char *path : fallback_inits) {
        if (!try_to_run_init_process(path))
            return 0;
    }
    panic("No working init found.  Try passing init= option to kernel. "
          "See Norix Documentation/admin-guide/init.rst for guidance.");
}

[[noreturn]] static noinline void rest_init(void)
{
    rcu_scheduler_starting();
    // The first thread created gets PID 1. It stays on this CPU until
    // kthreadd's set-up lets it move.
    pid_t pid = user_mode_thread(kernel_init, nullptr, CLONE_FS);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_pid_ns(pid, &init_pid_ns);
    tsk->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(tsk, cpumask_of(smp_processor_id()));
    rcu_read_unlock();

    pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
    rcu_read_lock();
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    rcu_read_unlock();

    system_state = SYSTEM_SCHEDULING;
    complete(&kthreadd_done);
    // The boot task runs with preemption disabled as the idle task: let
    // the new threads run once, then become the idle loop for good.
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

[[noreturn]] void __init arch_call_rest_init(void) { rest_init(); }

// The boot allocator may have handed out the RAM disk's pages when the boot
// loader put it below the memory the kernel manages.
static void __init check_initrd_overwritten(void)
{
    if (initrd_start && !initrd_below_start_ok && page_to_pfn(virt_to_page((void *)initrd_start)) < min_low_pfn) {
        pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
                page_to_pfn(virt_to_page((void *)initrd_start)), min_low_pfn);
        initrd_start = 0;
    }
}

extern "C" [[noreturn]] void __init start_kernel(void)
{
    char *command_line;
    char *after_dashes;

    set_task_stack_end_magic(&init_task);
    smp_setup_processor_id();
    // To come: cgroup_init_early().

    local_irq_disable();
    early_boot_irqs_disabled = true;

    boot_cpu_init();
    page_address_init();
    pr_notice("%s", norix_banner);
    setup_arch(&command_line);
    setup_boot_config();
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();
    boot_cpu_hotplug_init();

    pr_notice("Kernel command line: %s\n", saved_command_line);
    static_key_initialized = true;
    // Already run by setup_arch; does nothing the second time.
    parse_early_param();
    after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                              __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
    print_unknown_bootoptions();
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

    random_init_early(command_line);
    setup_log_buf(0);
    vfs_caches_init_early();
    // To come: sort_main_extable().
    trap_init();
    mm_core_init();
    poking_init();
    // To come: early_trace_init().
    // The scheduler is set up before interrupts are enabled; from here the
    // boot task is this CPU's idle task.
    sched_init();
    if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        local_irq_disable();
    radix_tree_init();
    maple_tree_init();
    locking_selftest();

    // To come: housekeeping_init().
    // Work may be queued from here on; it runs once workqueue_init has
    // started the workers.
    workqueue_init_early();
    rcu_init();
    // To come: trace_init(); initcall_debug_enable() when initcall_debug.
    early_irq_init();
    init_IRQ();
    tick_init();
    init_timers();
    //  srcu_init();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    random_init();
    // The boot task's stack-protector canary.
    current->stack_canary = get_random_u32();
    //  perf_event_init(); profile_init();
    call_function_init();
    WARN(!irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    local_irq_enable();
    entry_selftest();
    kmem_cache_init_late();
    // From here the console drivers print; a panic armed while parsing the
    // command line can be seen.
    console_init();
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);
    check_initrd_overwritten();
    //  setup_per_cpu_pageset(); late_time_init;
    sched_clock_init();
    calibrate_delay();
    arch_cpu_finalize_init();
    // The per-type caches (those of namespaces and cgroups are to come).
    pid_idr_init();
    cred_init();
    fork_init();
    proc_caches_init();
    uts_ns_init();
    net_ns_init();
    vfs_caches_init();
    pagecache_init();
    signals_init();
    seq_file_init();
    proc_root_init();
    nsfs_init();
    arch_call_rest_init();
}
