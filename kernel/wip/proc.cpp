// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/uaccess.h>
#include <norix/mm.h>

// power management: the CPU PM notifier chain; no CPU is suspended yet.
struct notifier_block;
__attribute__((weak)) int cpu_pm_register_notifier(struct notifier_block *nb) { return 0; }


#include <norix/signal.h>

// POSIX timers (timer side of kernel/time/posix-timers): no timer exists,
// so no preallocated timer signal is ever queued to re-arm.
__attribute__((weak)) void posixtimer_rearm(kernel_siginfo_t *info) {}


// cgroups: the cgroup freezer's answer; no cgroup freezes a task.
__attribute__((weak)) bool cgroup_freezing(struct task_struct *task) { return false; }

// PID namespaces: emptying a namespace whose init died; only the initial
// namespace exists, and its init's end panics first.
struct pid_namespace;
__attribute__((weak)) void zap_pid_ns_processes(struct pid_namespace *pid_ns) {}
