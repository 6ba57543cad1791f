// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/uaccess.h>
#include <norix/mm.h>

// power management: the CPU PM notifier chain; no CPU is suspended yet.
struct notifier_block;
__attribute__((weak)) int cpu_pm_register_notifier(struct notifier_block *nb) { return 0; }

// mm: the dumpable mode lives in the address space's flags.
struct mm_struct;
__attribute__((weak)) void set_dumpable(struct mm_struct *mm, int value) {}
// exec and core dumps (still to come): the fs.suid_dumpable setting.
__attribute__((weak)) int suid_dumpable = 0;

// board (scheduler): make a task running on another CPU enter the kernel.
#include <norix/sched.h>
__attribute__((weak)) void kick_process(struct task_struct *p) {}
// board (scheduler): the task is running on a CPU now.
__attribute__((weak)) bool task_curr(const struct task_struct *p) { return READ_ONCE(p->on_cpu); }

// user (signal frames): the handler frame is built by the architecture.
#include <norix/signal.h>
struct pt_regs;
__attribute__((weak)) void handle_signal(struct ksignal *ksig, struct pt_regs *regs) {}
