// What the delivery code calls outside the signal tests' reach: exits,
// parents and the scheduler are not modelled here.
#include <norix/sched.h>
#include <norix/kernel_stat.h>
#include <norix/kthread.h>
#include <cstdlib>

struct pt_regs;
[[noreturn]] void do_group_exit(int exit_code) { abort(); }
bool is_current_pgrp_orphaned(void) { return false; }
void __wake_up_parent(struct task_struct *p, struct task_struct *parent) {}
void show_regs(struct pt_regs *regs) {}
__attribute__((weak)) void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st) { *ut = *st = 0; }
__attribute__((weak)) u64 nsec_to_clock_t(u64 x) { return x / 10000000; }
__attribute__((weak)) bool kthread_should_stop(void) { return false; }
__attribute__((weak)) int task_call_func(struct task_struct *p, int (*func)(struct task_struct *, void *), void *arg)
{
    return func(p, arg);
}
#include <norix/sched/task.h>
DEFINE_SPINLOCK(tasklist_lock);
void force_sigsegv(int sig) { abort(); }
// The timed sleep of sigtimedwait: the tests use no timeout but zero.
#include <norix/hrtimer.h>
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode) { return 0; }

// Program loading is not linked here: credential changes ask for the
// dumpability only, and the fatal-signal report runs without a path.
int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value) {}
const char *task_exe_path(struct task_struct *tsk, char *buf, int len) { return nullptr; }
