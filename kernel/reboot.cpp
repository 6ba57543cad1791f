// Orderly end of the system: reboot(2), the kernel's restart, halt and
// power-off paths in their fixed order, and the sys-off handlers through
// which firmware and drivers offer to restart or switch off the machine.
#include <norix/reboot.h>
#include <norix/notifier.h>
#include <norix/capability.h>
#include <norix/cpu.h>
#include <norix/cpumask.h>
#include <norix/device.h>
#include <norix/devres.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/kthread.h>
#include <norix/mutex.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/signal.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sysctl.h>
#include <norix/uaccess.h>
#include <norix/workqueue.h>
#include <norix/kstrtox.h>
#include <norix/umh.h>
#include <norix/ctype.h>
#include <norix/sched/task.h>
#include <norix/cmdline.h>
#include <norix/jiffies.h>
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/atomic.h>

enum reboot_mode reboot_mode = REBOOT_HARD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;
void (*pm_power_off)(void);

// 1: Ctrl-Alt-Del restarts at once; 0: it signals cad_pid.
int C_A_D = 1;
extern struct pid *cad_pid;
char poweroff_cmd[256] = "/sbin/poweroff";

// Serialises reboot(2) commands with system sleep transitions.
DEFINE_MUTEX(system_transition_mutex);

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
// The final chains run with interrupts off on the last running CPU.
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

// Device and kernel-object services run on the way down (device model).
void device_shutdown(void);
void syscore_shutdown(void);
// The log dumpers' reasons.
void kmsg_dump(int reason);
constexpr int KMSG_DUMP_EMERG = 2;
constexpr int KMSG_DUMP_SHUTDOWN = 5;

int register_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

static void devm_unregister_reboot_notifier(struct device *dev, void *res)
{
    WARN_ON(unregister_reboot_notifier(*(struct notifier_block **)res));
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
    auto **rcnb = static_cast<struct notifier_block **>(
        devres_alloc(devm_unregister_reboot_notifier, sizeof(struct notifier_block *), GFP_KERNEL));
    if (!rcnb)
        return -ENOMEM;
    int ret = register_reboot_notifier(nb);
    if (!ret) {
        *rcnb = nb;
        devres_add(dev, rcnb);
    } else {
        devres_free(rcnb);
    }
    return ret;
}

int register_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd) { atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd); }

struct sys_off_handler {
    struct notifier_block nb;
    int (*sys_off_cb)(struct sys_off_data *data);
    void *cb_data;
    enum sys_off_mode mode;
    bool blocking;
    void *list;
};

// The platform's power-off function registers before allocation works.
static struct sys_off_handler platform_sys_off_handler;

static struct sys_off_handler *alloc_sys_off_handler(int priority)
{
    if (priority == SYS_OFF_PRIO_PLATFORM) {
        if (platform_sys_off_handler.cb_data)
            return static_cast<struct sys_off_handler *>(ERR_PTR(-EBUSY));
        return &platform_sys_off_handler;
    }
    // The final chains may be extended while the system goes down, with
    // interrupts off.
    gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
    auto *handler = static_cast<struct sys_off_handler *>(kzalloc(sizeof(struct sys_off_handler), flags));
    if (!handler)
        return static_cast<struct sys_off_handler *>(ERR_PTR(-ENOMEM));
    return handler;
}

static void free_sys_off_handler(struct sys_off_handler *handler)
{
    if (handler == &platform_sys_off_handler)
        memset(handler, 0, sizeof(*handler));
    else
        kfree(handler);
}

static int sys_off_notify(struct notifier_block *nb, unsigned long mode, void *cmd)
{
    struct sys_off_handler *handler = container_of(nb, struct sys_off_handler, nb);
    struct sys_off_data data = {};
    data.cb_data = handler->cb_data;
    data.mode = (int)mode;
    data.cmd = static_cast<const char *>(cmd);
    return handler->sys_off_cb(&data);
}

struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
                                                 int (*callback)(struct sys_off_data *data), void *cb_data)
{
    struct sys_off_handler *handler = alloc_sys_off_handler(priority);
    if (IS_ERR(handler))
        return handler;

    switch (mode) {
    case SYS_OFF_MODE_POWER_OFF_PREPARE:
        handler->list = &power_off_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_POWER_OFF:
        handler->list = &power_off_handler_list;
        break;
    case SYS_OFF_MODE_RESTART_PREPARE:
        handler->list = &restart_prep_handler_list;
        handler->blocking = true;
        break;
    case SYS_OFF_MODE_RESTART:
        handler->list = &restart_handler_list;
        break;
    default:
        free_sys_off_handler(handler);
        return static_cast<struct sys_off_handler *>(ERR_PTR(-EINVAL));
    }

    handler->nb.notifier_call = sys_off_notify;
    handler->nb.priority = priority;
    handler->sys_off_cb = callback;
    handler->cb_data = cb_data;
    handler->mode = mode;

    int err;
    if (handler->blocking) {
        auto *list = static_cast<struct blocking_notifier_head *>(handler->list);
        if (priority == SYS_OFF_PRIO_DEFAULT)
            err = blocking_notifier_chain_register(list, &handler->nb);
        else
            err = blocking_notifier_chain_register_unique_prio(list, &handler->nb);
    } else {
        auto *list = static_cast<struct atomic_notifier_head *>(handler->list);
        if (priority == SYS_OFF_PRIO_DEFAULT)
            err = atomic_notifier_chain_register(list, &handler->nb);
        else
            err = atomic_notifier_chain_register_unique_prio(list, &handler->nb);
    }
    if (err) {
        free_sys_off_handler(handler);
        return static_cast<struct sys_off_handler *>(ERR_PTR(err));
    }
    return handler;
}

void unregister_sys_off_handler(struct sys_off_handler *handler)
{
    if (IS_ERR_OR_NULL(handler))
        return;
    int err;
    if (handler->blocking)
        err = blocking_notifier_chain_unregister(static_cast<struct blocking_notifier_head *>(handler->list),
                                                 &handler->nb);
    else
        err = atomic_notifier_chain_unregister(static_cast<struct atomic_notifier_head *>(handler->list),
                                               &handler->nb);
    // A handler not on its chain is a caller's bug, but harmless here.
    WARN_ON(err);
    free_sys_off_handler(handler);
}

static void devm_unregister_sys_off_handler(void *data)
{
    unregister_sys_off_handler(static_cast<struct sys_off_handler *>(data));
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
                                  int (*callback)(struct sys_off_data *data), void *cb_data)
{
    struct sys_off_handler *handler = register_sys_off_handler(mode, priority, callback, cb_data);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    return devm_add_action_or_reset(dev, devm_unregister_sys_off_handler, handler);
}

int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
    return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

static struct sys_off_handler *platform_power_off_handler;

static int platform_power_off_notify(struct sys_off_data *data)
{
    auto platform_power_power_off_cb = reinterpret_cast<void (*)(void)>(data->cb_data);
    platform_power_power_off_cb();
    return NOTIFY_DONE;
}

int register_platform_power_off(void (*power_off)(void))
{
    struct sys_off_handler *handler = register_sys_off_handler(
        SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM, platform_power_off_notify, reinterpret_cast<void *>(power_off));
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    platform_power_off_handler = handler;
    return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
    if (platform_power_off_handler && platform_power_off_handler->cb_data == reinterpret_cast<void *>(power_off)) {
        unregister_sys_off_handler(platform_power_off_handler);
        platform_power_off_handler = nullptr;
    }
}

static int legacy_pm_power_off(struct sys_off_data *data)
{
    if (pm_power_off)
        pm_power_off();
    return NOTIFY_DONE;
}

void do_kernel_power_off(void)
{
    struct sys_off_handler *sys_off = nullptr;
    // The legacy hook takes part in the chain only while it is called.
    if (pm_power_off)
        sys_off = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, legacy_pm_power_off,
                                           nullptr);
    atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
    unregister_sys_off_handler(sys_off);
}

bool kernel_can_power_off(void) { return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off; }

void migrate_to_reboot_cpu(void)
{
    int cpu = reboot_cpu;
    cpu_hotplug_disable();
    if (!cpu_online(cpu))
        cpu = cpumask_first(cpu_online_mask);
    current->flags |= PF_NO_SETAFFINITY;
    set_cpus_allowed_ptr(current, cpumask_of(cpu));
}

static void kernel_shutdown_prepare(unsigned long event, enum system_states state, char *cmd)
{
    blocking_notifier_call_chain(&reboot_notifier_list, event, cmd);
    system_state = state;
    __usermodehelper_disable(UMH_DISABLED);
    device_shutdown();
}

void kernel_restart_prepare(char *cmd)
{
    kernel_shutdown_prepare(SYS_RESTART, SYSTEM_RESTART, cmd);
}

void kernel_restart(char *cmd)
{
    kernel_restart_prepare(cmd);
    blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    if (!cmd)
        pr_emerg("reboot: Restarting system\n");
    else
        pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_restart(cmd);
    // The architecture's last step does not come back.
    for (;;)
        ;
}

void kernel_halt(void)
{
    kernel_shutdown_prepare(SYS_HALT, SYSTEM_HALT, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: System halted\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_halt();
    for (;;)
        ;
}

void kernel_power_off(void)
{
    kernel_shutdown_prepare(SYS_POWER_OFF, SYSTEM_POWER_OFF, nullptr);
    blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
    migrate_to_reboot_cpu();
    syscore_shutdown();
    pr_emerg("reboot: Power down\n");
    kmsg_dump(KMSG_DUMP_SHUTDOWN);
    machine_power_off();
    // Every power-off handler came back: nothing is left but to stop here.
    machine_halt();
    for (;;)
        ;
}

void emergency_restart(void)
{
    kmsg_dump(KMSG_DUMP_EMERG);
    system_state = SYSTEM_RESTART;
    machine_restart(nullptr);
}

static void deferred_cad(struct work_struct *dummy) { kernel_restart(nullptr); }
static DECLARE_WORK(cad_work, deferred_cad);

// Called from the keyboard interrupt: the restart itself runs in process
// context.
void ctrl_alt_del(void)
{
    if (C_A_D)
        schedule_work(&cad_work);
    else
        kill_pid(cad_pid, SIGINT, 1);
}

// Writes dirty data out before a forced shutdown (file systems).
void emergency_sync(void);

static bool poweroff_force;
static const char reboot_cmd[] = "/sbin/reboot";


static int run_cmd(const char *cmd)
{
    char **argv = argv_split(GFP_KERNEL, cmd, nullptr);
    if (!argv)
        return -ENOMEM;
    static char home[] = "HOME=/";
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char *envp[] = { home, path, nullptr };
    int ret = call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXECUTED);
    argv_free(argv);
    return ret;
}

static void poweroff_work_func(struct work_struct *work)
{
    int ret = run_cmd(poweroff_cmd);
    if (ret && poweroff_force) {
        pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
        emergency_sync();
        kernel_power_off();
    }
}
static DECLARE_WORK(poweroff_work, poweroff_work_func);

static void reboot_work_func(struct work_struct *work)
{
    int ret = run_cmd(reboot_cmd);
    if (ret) {
        pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
        emergency_sync();
        kernel_restart(nullptr);
    }
}
static DECLARE_WORK(reboot_work, reboot_work_func);

// Both only queue work, so they may be called from atomic context.
void orderly_poweroff(bool force)
{
    if (force)
        poweroff_force = true;
    schedule_work(&poweroff_work);
}

void orderly_reboot(void) { schedule_work(&reboot_work); }

static void hw_failure_emergency_poweroff_func(struct work_struct *work)
{
    pr_emerg("reboot: Hardware protection timed-out. Trying forced poweroff\n");
    // kernel_power_off does not come back: when every power-off handler
    // returns it halts the machine, so no emergency restart follows here.
    kernel_power_off();
}
static DECLARE_DELAYED_WORK(hw_failure_emergency_poweroff_work, hw_failure_emergency_poweroff_func);

// Thermal and power-fault code calls this; only the first call starts the
// shutdown, and a forced power-off follows after ms_until_forced if user
// space has not finished by then.
void hw_protection_shutdown(const char *reason, int ms_until_forced)
{
    static atomic_t allow_proceed = ATOMIC_INIT(1);

    pr_emerg("reboot: HARDWARE PROTECTION shutdown (%s)\n", reason);
    if (!atomic_dec_and_test(&allow_proceed))
        return;
    if (ms_until_forced > 0)
        schedule_delayed_work(&hw_failure_emergency_poweroff_work, msecs_to_jiffies(ms_until_forced));
    orderly_poweroff(true);
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(current);
    if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
        return -EPERM;

    if ((unsigned int)magic1 != NORIX_REBOOT_MAGIC1 ||
        ((unsigned int)magic2 != NORIX_REBOOT_MAGIC2 && (unsigned int)magic2 != NORIX_REBOOT_MAGIC2A &&
         (unsigned int)magic2 != NORIX_REBOOT_MAGIC2B && (unsigned int)magic2 != NORIX_REBOOT_MAGIC2C))
        return -EINVAL;

    if (cmd == NORIX_REBOOT_CMD_POWER_OFF && !kernel_can_power_off())
        cmd = NORIX_REBOOT_CMD_HALT;

    long ret = 0;
    char buffer[256];
    mutex_lock(&system_transition_mutex);
    switch (cmd) {
    case NORIX_REBOOT_CMD_RESTART:
        kernel_restart(nullptr);
        break;
    case NORIX_REBOOT_CMD_CAD_ON:
        C_A_D = 1;
        break;
    case NORIX_REBOOT_CMD_CAD_OFF:
        C_A_D = 0;
        break;
    case NORIX_REBOOT_CMD_HALT:
        kernel_halt();
        do_exit(0);
    case NORIX_REBOOT_CMD_POWER_OFF:
        kernel_power_off();
        do_exit(0);
    case NORIX_REBOOT_CMD_RESTART2: {
        long len = strncpy_from_user(buffer, static_cast<const char *>(arg), sizeof(buffer) - 1);
        if (len < 0) {
            ret = -EFAULT;
            break;
        }
        buffer[sizeof(buffer) - 1] = '\0';
        kernel_restart(buffer);
        break;
    }
    default:
        ret = -EINVAL;
        break;
    }
    mutex_unlock(&system_transition_mutex);
    return ret;
}

// "reboot=": comma-separated words, each read by its first letter.
static int __init reboot_setup(char *str)
{
    for (;;) {
        int *mode;
        reboot_default = 0;
        if (!strncmp(str, "panic_", 6)) {
            mode = &panic_reboot_mode;
            str += 6;
        } else {
            mode = reinterpret_cast<int *>(&reboot_mode);
        }
        switch (*str) {
        case 'w':
            *mode = REBOOT_WARM;
            break;
        case 'c':
            *mode = REBOOT_COLD;
            break;
        case 'h':
            *mode = REBOOT_HARD;
            break;
        case 's': {
            // "s" or "smp" followed by a digit names the CPU.
            const char *num = str + 1;
            if (!strncmp(str, "smp", 3) && isdigit(str[3]))
                num = str + 3;
            if (isdigit(*num)) {
                unsigned int cpu = simple_strtoul(num, nullptr, 0);
                if (cpu < nr_cpu_ids)
                    reboot_cpu = (int)cpu;
                else
                    pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
                           cpu, nr_cpu_ids);
            } else {
                *mode = REBOOT_SOFT;
            }
            break;
        }
        case 'g':
            *mode = REBOOT_GPIO;
            break;
        case 'b':
        case 'a':
        case 'k':
        case 't':
        case 'e':
        case 'p':
            reboot_type = (enum reboot_type)*str;
            break;
        case 'f':
            reboot_force = 1;
            break;
        }
        str = strchr(str, ',');
        if (!str)
            break;
        str++;
    }
    return 1;
}
__setup("reboot=", reboot_setup);

static const struct ctl_table kern_reboot_table[] = {
    {
        .procname = "poweroff_cmd",
        .data = &poweroff_cmd,
        .maxlen = sizeof(poweroff_cmd),
        .mode = 0644,
        .proc_handler = proc_dostring,
    },
    {
        .procname = "ctrl-alt-del",
        .data = &C_A_D,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
};

static const struct {
    enum reboot_mode mode;
    const char *name;
} reboot_mode_names[] = {
    { REBOOT_COLD, "cold" }, { REBOOT_WARM, "warm" }, { REBOOT_HARD, "hard" },
    { REBOOT_SOFT, "soft" }, { REBOOT_GPIO, "gpio" },
};

static ssize_t mode_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    const char *name = "undefined";
    for (const auto &m : reboot_mode_names)
        if (m.mode == reboot_mode)
            name = m.name;
    return sysfs_emit(buf, "%s\n", name);
}

static ssize_t mode_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    // Matched on the first four bytes, so "warm\n" from echo is accepted.
    for (const auto &m : reboot_mode_names) {
        if (!strncmp(buf, m.name, 4)) {
            reboot_mode = m.mode;
            reboot_default = 0;
            return (ssize_t)count;
        }
    }
    return -EINVAL;
}
static struct kobj_attribute reboot_mode_attr = __ATTR(mode, 0644, mode_show, mode_store);

static ssize_t cpu_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", reboot_cpu);
}

static ssize_t cpu_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    if (!capable(CAP_SYS_BOOT))
        return -EPERM;
    unsigned int cpunum;
    int rc = kstrtouint(buf, 0, &cpunum);
    if (rc)
        return rc;
    if (cpunum >= nr_cpu_ids)
        return -ERANGE;
    reboot_default = 0;
    reboot_cpu = (int)cpunum;
    return (ssize_t)count;
}
static struct kobj_attribute reboot_cpu_attr = __ATTR(cpu, 0644, cpu_show, cpu_store);

static struct attribute *reboot_attrs[] = {
    &reboot_mode_attr.attr,
    &reboot_cpu_attr.attr,
    nullptr,
};

static const struct attribute_group reboot_attr_group = {
    .attrs = reboot_attrs,
};

extern struct kobject *kernel_kobj;

static int __init reboot_ksysfs_init(void)
{
    struct kobject *reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);
    if (!reboot_kobj)
        return -ENOMEM;
    int ret = sysfs_create_group(reboot_kobj, &reboot_attr_group);
    if (ret) {
        kobject_put(reboot_kobj);
        return ret;
    }
    register_sysctl_init("kernel", kern_reboot_table);
    return 0;
}
late_initcall(reboot_ksysfs_init);
