// reboot(2)'s checks and commands, the sys-off handler registry (chains,
// priorities, the platform slot, the legacy power-off hook) and the
// "reboot=" words. The machine's restart, halt and power-off entries and
// the shutdown services are recorded here instead of run.
#include <norix/reboot.h>
#include <norix/umh.h>
#include <norix/notifier.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/pid_namespace.h>
#include <norix/uaccess.h>
#include <norix/srcu.h>
#include <norix/mutex.h>
#include <norix/workqueue.h>
#include <norix/sysfs.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <string>
#include <vector>

static std::vector<std::string> events;
static bool have_sys_boot = true;
static jmp_buf machine_stopped;

// The machine stops: the test resumes after its call.
void machine_restart(char *cmd)
{
    events.push_back(std::string("machine_restart ") + (cmd ? cmd : "-"));
    do_kernel_restart(cmd);
    longjmp(machine_stopped, 1);
}
void machine_halt(void)
{
    events.push_back("machine_halt");
    longjmp(machine_stopped, 1);
}
void machine_power_off(void)
{
    events.push_back("machine_power_off");
    do_kernel_power_off();
}
void do_exit(long code)
{
    events.push_back("do_exit");
    longjmp(machine_stopped, 1);
}
void device_shutdown(void) { events.push_back("device_shutdown"); }
void syscore_shutdown(void) { events.push_back("syscore_shutdown"); }
void kmsg_dump(int reason) {}
int __usermodehelper_disable(enum umh_disable_depth depth) { events.push_back("umh_disable"); return 0; }
bool ns_capable(struct user_namespace *ns, int cap) { return have_sys_boot; }
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { static struct pid_namespace ns; return &ns; }
void cpu_hotplug_disable(void) {}
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }
int kill_pid(struct pid *pid, int sig, int priv) { return 0; }
struct pid *cad_pid;
int panic_reboot_mode = -1;
enum system_states system_state = SYSTEM_RUNNING;
void __register_sysctl_init(const char *, const struct ctl_table *, const char *, size_t) {}
int proc_dostring(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name) { return 0; }
void *__devres_alloc_node(void (*)(struct device *, void *), size_t, gfp_t, int, const char *) { return nullptr; }
void devres_add(struct device *, void *) {}
void devres_free(void *) {}

char *skip_spaces(const char *str)
{
    while (*str == ' ')
        str++;
    return const_cast<char *>(str);
}

// User-mode helpers: the program "starts" unless its path is refused.
static std::string refused_helper;
int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    std::string line = std::string("umh ") + path + " [";
    for (char **a = argv; *a; a++)
        line += std::string(a == argv ? "" : " ") + *a;
    line += "] " + std::string(envp[0]) + " " + envp[1] + " wait " + std::to_string(wait);
    events.push_back(line);
    return path == refused_helper ? -ENOENT : 0;
}
void emergency_sync(void) { events.push_back("emergency_sync"); }
static struct delayed_work *queued_dwork;
static unsigned long queued_delay;
bool queue_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *dwork, unsigned long delay)
{
    queued_dwork = dwork;
    queued_delay = delay;
    return true;
}
void delayed_work_timer_fn(struct timer_list *) {}
unsigned long __msecs_to_jiffies(const unsigned int m) { return (m + 9) / 10; }
// /sys/kernel/reboot is created at boot only; the boot tests read it.
struct kobject *kernel_kobj;
struct kobject *kobject_create_and_add(const char *, struct kobject *) { return nullptr; }
int sysfs_create_group(struct kobject *, const struct attribute_group *) { return 0; }
void kobject_put(struct kobject *) {}
int sysfs_emit(char *, const char *, ...) { return 0; }

// Sleepable notifier chains are not used here.
int init_srcu_struct(struct srcu_struct *ssp) { return 0; }
int srcu_read_lock(struct srcu_struct *ssp) { return 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) {}
void synchronize_srcu(struct srcu_struct *ssp) {}

extern int C_A_D;
extern char poweroff_cmd[256];
// Held by reboot(2) when the machine "stops": released after the jump.
extern struct mutex system_transition_mutex;

namespace {

int record(const char *what, int result, struct sys_off_data *data)
{
    events.push_back(std::string(what) + (data->cmd ? std::string(" ") + data->cmd : ""));
    return result;
}
int restart_a(struct sys_off_data *d) { return record("restart_a", NOTIFY_DONE, d); }
int restart_b(struct sys_off_data *d) { return record("restart_b", NOTIFY_DONE, d); }
int power_off_stop(struct sys_off_data *d) { return record("power_off_stop", NOTIFY_STOP, d); }
int power_off_pass(struct sys_off_data *d) { return record("power_off_pass", NOTIFY_DONE, d); }
void legacy_power_off(void) { events.push_back("legacy_power_off"); }
void platform_off(void) { events.push_back("platform_off"); }

constexpr int M1 = (int)NORIX_REBOOT_MAGIC1, M2 = (int)NORIX_REBOOT_MAGIC2;

TEST(SysOff, PrioritiesAndSlots)
{
    // Priority 0 may be shared; any other priority only once per chain.
    auto *a = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, restart_a, nullptr);
    auto *b = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, restart_b, nullptr);
    auto *c = register_sys_off_handler(SYS_OFF_MODE_RESTART, 128, restart_a, nullptr);
    auto *d = register_sys_off_handler(SYS_OFF_MODE_RESTART, 128, restart_b, nullptr);
    EXPECT_FALSE(IS_ERR(a));
    EXPECT_FALSE(IS_ERR(b));
    EXPECT_FALSE(IS_ERR(c));
    EXPECT_EQ(PTR_ERR(d), -EBUSY);
    EXPECT_EQ(PTR_ERR(register_sys_off_handler((enum sys_off_mode)7, 0, restart_a, nullptr)), -EINVAL);
    // The same priority on another chain is fine.
    auto *e = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 128, power_off_pass, nullptr);
    EXPECT_FALSE(IS_ERR(e));

    // The platform slot is single.
    EXPECT_EQ(register_platform_power_off(platform_off), 0);
    EXPECT_EQ(register_platform_power_off(legacy_power_off), -EBUSY);
    unregister_platform_power_off(legacy_power_off); // not the registered one: stays
    EXPECT_EQ(register_platform_power_off(legacy_power_off), -EBUSY);
    unregister_platform_power_off(platform_off);
    EXPECT_EQ(register_platform_power_off(legacy_power_off), 0);
    unregister_platform_power_off(legacy_power_off);

    for (auto *h : { a, b, c, e })
        unregister_sys_off_handler(h);
    unregister_sys_off_handler(nullptr);
    unregister_sys_off_handler(static_cast<struct sys_off_handler *>(ERR_PTR(-EBUSY)));
}

TEST(SysOff, PowerOffRunsHandlersByPriorityWithTheLegacyHook)
{
    EXPECT_FALSE(kernel_can_power_off());
    pm_power_off = legacy_power_off;
    EXPECT_TRUE(kernel_can_power_off());
    auto *hi = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 10, power_off_pass, nullptr);
    events.clear();
    do_kernel_power_off();
    EXPECT_EQ(events, (std::vector<std::string>{ "power_off_pass", "legacy_power_off" }));
    // A handler that stops the chain keeps the later ones from running.
    auto *stop = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 20, power_off_stop, nullptr);
    events.clear();
    do_kernel_power_off();
    EXPECT_EQ(events, (std::vector<std::string>{ "power_off_stop" }));
    unregister_sys_off_handler(stop);
    unregister_sys_off_handler(hi);
    pm_power_off = nullptr;
}

TEST(Reboot, ChecksAndCommands)
{
    have_sys_boot = false;
    EXPECT_EQ(sys_reboot(M1, M2, NORIX_REBOOT_CMD_CAD_ON, nullptr), -EPERM);
    have_sys_boot = true;
    EXPECT_EQ(sys_reboot(M1 + 1, M2, NORIX_REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
    EXPECT_EQ(sys_reboot(M1, M2 + 1, NORIX_REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
    EXPECT_EQ(sys_reboot(M1, (int)NORIX_REBOOT_MAGIC2C, 0x12345678, nullptr), -EINVAL);
    EXPECT_EQ(sys_reboot(M1, M2, NORIX_REBOOT_CMD_CAD_OFF, nullptr), 0);
    EXPECT_EQ(C_A_D, 0);
    EXPECT_EQ(sys_reboot(M1, M2, NORIX_REBOOT_CMD_CAD_ON, nullptr), 0);
    EXPECT_EQ(C_A_D, 1);
    // An unmapped command string.
    host_user_unmap_all();
    EXPECT_EQ(sys_reboot(M1, M2, NORIX_REBOOT_CMD_RESTART2, reinterpret_cast<void *>(0x10000)), -EFAULT);
}

TEST(Reboot, PathsInOrder)
{
    auto *r = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, restart_a, nullptr);
    // RESTART2 copies at most 255 bytes of the command.
    static char cmd[300];
    memset(cmd, 'x', sizeof(cmd) - 1);
    host_user_unmap_all();
    host_user_map(0x10000, cmd, sizeof(cmd));
    events.clear();
    if (!setjmp(machine_stopped))
        sys_reboot(M1, M2, NORIX_REBOOT_CMD_RESTART2, reinterpret_cast<void *>(0x10000));
    mutex_unlock(&system_transition_mutex);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "umh_disable");
    EXPECT_EQ(events[1], "device_shutdown");
    EXPECT_EQ(events[2], "syscore_shutdown");
    EXPECT_EQ(events[3], "machine_restart " + std::string(255, 'x'));
    EXPECT_EQ(events[4], "restart_a " + std::string(255, 'x'));
    EXPECT_EQ(system_state, SYSTEM_RESTART);
    unregister_sys_off_handler(r);

    // Power-off without any way to switch off halts.
    events.clear();
    if (!setjmp(machine_stopped))
        sys_reboot(M1, M2, NORIX_REBOOT_CMD_POWER_OFF, nullptr);
    mutex_unlock(&system_transition_mutex);
    EXPECT_EQ(events.back(), "machine_halt");
    EXPECT_EQ(system_state, SYSTEM_HALT);

    // With one, the power-off path runs it; if it comes back, the machine
    // halts.
    pm_power_off = legacy_power_off;
    events.clear();
    if (!setjmp(machine_stopped))
        sys_reboot(M1, M2, NORIX_REBOOT_CMD_POWER_OFF, nullptr);
    mutex_unlock(&system_transition_mutex);
    EXPECT_EQ(system_state, SYSTEM_POWER_OFF);
    auto it = std::find(events.begin(), events.end(), "legacy_power_off");
    EXPECT_NE(it, events.end());
    EXPECT_EQ(events.back(), "machine_halt");
    pm_power_off = nullptr;
    system_state = SYSTEM_RUNNING;
}

TEST(Orderly, PowerOffRunsTheCommandAndForcesOnlyWhenAsked)
{
    snprintf(poweroff_cmd, sizeof(poweroff_cmd), "/sbin/poweroff -d 1");
    events.clear();
    orderly_poweroff(false);
    flush_scheduled_work();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "umh /sbin/poweroff [/sbin/poweroff -d 1] HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin wait 1" }));

    // A helper that cannot start: unforced, nothing else happens.
    snprintf(poweroff_cmd, sizeof(poweroff_cmd), "/nope");
    refused_helper = "/nope";
    events.clear();
    orderly_poweroff(false);
    flush_scheduled_work();
    EXPECT_EQ(events.size(), 1u);

    // Forced: the kernel powers off itself.
    host_take_log();
    events.clear();
    if (!setjmp(machine_stopped)) {
        orderly_poweroff(true);
        flush_scheduled_work();
    }
    EXPECT_NE(host_take_log().find("reboot: Failed to start orderly shutdown: forcing the issue"), std::string::npos);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "emergency_sync");
    EXPECT_EQ(system_state, SYSTEM_POWER_OFF);
    EXPECT_EQ(events.back(), "machine_halt");
    system_state = SYSTEM_RUNNING;
    refused_helper.clear();
    snprintf(poweroff_cmd, sizeof(poweroff_cmd), "/sbin/poweroff");
}

TEST(Orderly, RebootFallsBackToARestart)
{
    events.clear();
    orderly_reboot();
    flush_scheduled_work();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("umh /sbin/reboot [/sbin/reboot]", 0), 0u);

    refused_helper = "/sbin/reboot";
    events.clear();
    host_take_log();
    if (!setjmp(machine_stopped)) {
        orderly_reboot();
        flush_scheduled_work();
    }
    EXPECT_NE(host_take_log().find("reboot: Failed to start orderly reboot: forcing the issue"), std::string::npos);
    EXPECT_EQ(events[1], "emergency_sync");
    EXPECT_EQ(events.back(), "machine_restart -");
    EXPECT_EQ(system_state, SYSTEM_RESTART);
    system_state = SYSTEM_RUNNING;
    refused_helper.clear();
}

TEST(Orderly, HardwareProtectionStartsOneShutdown)
{
    host_take_log();
    events.clear();
    hw_protection_shutdown("too hot", 250);
    hw_protection_shutdown("still too hot", 250);
    std::string log = host_take_log();
    EXPECT_NE(log.find("reboot: HARDWARE PROTECTION shutdown (too hot)"), std::string::npos);
    EXPECT_NE(log.find("reboot: HARDWARE PROTECTION shutdown (still too hot)"), std::string::npos);
    // One forced fallback, rounded up to whole jiffies, and one request.
    ASSERT_NE(queued_dwork, nullptr);
    EXPECT_EQ(queued_delay, 25u);
    flush_scheduled_work();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("umh /sbin/poweroff", 0), 0u);

    // The fallback fires when user space has not finished in time.
    events.clear();
    pm_power_off = legacy_power_off;
    if (!setjmp(machine_stopped))
        queued_dwork->work.func(&queued_dwork->work);
    EXPECT_NE(host_take_log().find("reboot: Hardware protection timed-out. Trying forced poweroff"),
              std::string::npos);
    EXPECT_NE(std::find(events.begin(), events.end(), "legacy_power_off"), events.end());
    EXPECT_EQ(system_state, SYSTEM_POWER_OFF);
    pm_power_off = nullptr;
    system_state = SYSTEM_RUNNING;
}

} // namespace

// The "reboot=" handler, through the option table.
extern "C" const struct obs_kernel_param __start_norix_setup[];
extern "C" const struct obs_kernel_param __stop_norix_setup[];

static int run_reboot_option(const char *value)
{
    static char copy[64];
    snprintf(copy, sizeof(copy), "%s", value);
    for (const obs_kernel_param *p = __start_norix_setup; p < __stop_norix_setup; p++)
        if (!strcmp(p->str, "reboot="))
            return p->setup_func(copy);
    return -1;
}

TEST(RebootOption, Words)
{
    nr_cpu_ids = 2;
    EXPECT_EQ(run_reboot_option("panic_warm,s1"), 1);
    EXPECT_EQ(panic_reboot_mode, REBOOT_WARM);
    EXPECT_EQ(reboot_cpu, 1);
    EXPECT_EQ(reboot_default, 0);
    host_take_log();
    EXPECT_EQ(run_reboot_option("s5"), 1);
    EXPECT_EQ(reboot_cpu, 1);
    EXPECT_NE(host_take_log().find("CPU 5 exceeds possible cpu number 2"), std::string::npos);
    EXPECT_EQ(run_reboot_option("smp"), 1);
    EXPECT_EQ(reboot_mode, REBOOT_SOFT);
    EXPECT_EQ(run_reboot_option("c,f,b"), 1);
    EXPECT_EQ(reboot_mode, REBOOT_COLD);
    EXPECT_EQ(reboot_force, 1);
    EXPECT_EQ(reboot_type, BOOT_BIOS);
}
