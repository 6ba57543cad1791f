// What every RCU flavour shares: the switches that expedite grace periods or
// keep them normal, the boot-time expediting that ends with booting, the
// wait for one grace period of several flavours, the scheduler-running
// state, and the "rcupdate." parameters with their boot report.
#define pr_fmt(fmt) "rcu: " fmt
#define MODULE_PARAM_PREFIX "rcupdate."
#include "rcu.h"
#include <norix/atomic.h>
#include <norix/completion.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/moduleparam.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/rcutree.h>
#include <norix/rcuwait.h>
#include <norix/sched.h>

int rcu_expedited;
module_param(rcu_expedited, int, 0444);
int rcu_normal;
module_param(rcu_normal, int, 0444);
static int rcu_normal_after_boot;
module_param(rcu_normal_after_boot, int, 0444);

// Stall-warning settings; the stall checks read them.
int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
#define CONFIG_RCU_CPU_STALL_TIMEOUT 21
int rcu_cpu_stall_timeout = CONFIG_RCU_CPU_STALL_TIMEOUT;
module_param(rcu_cpu_stall_timeout, int, 0644);
int rcu_exp_cpu_stall_timeout;
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
int rcu_cpu_stall_cputime;
module_param(rcu_cpu_stall_cputime, int, 0644);
bool rcu_exp_stall_task_details;
module_param(rcu_exp_stall_task_details, bool, 0644);
int rcu_cpu_stall_suppress_at_boot;
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);

// The Tasks flavours' settings that the boot report prints.
#define RCU_TASK_STALL_TIMEOUT_DEFAULT (HZ * 60 * 10)
int rcu_task_stall_timeout = RCU_TASK_STALL_TIMEOUT_DEFAULT;
module_param(rcu_task_stall_timeout, int, 0644);
int rcu_task_stall_info_mult = 3;
module_param(rcu_task_stall_info_mult, int, 0444);

int rcu_scheduler_active;

// Outstanding expedite requests: 1 from boot until booting ends.
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;

bool rcu_gp_is_normal(void)
{
    return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void) { return rcu_expedited || atomic_read(&rcu_expedited_nesting); }

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }

void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

void rcu_end_inkernel_boot(void)
{
    rcu_unexpedite_gp();
    if (rcu_normal_after_boot)
        WRITE_ONCE(rcu_normal, 1);
    rcu_boot_ended = true;
}

bool rcu_inkernel_boot_has_ended(void) { return rcu_boot_ended; }

// No lazy callbacks exist here: every callback is in a hurry.
bool rcu_async_should_hurry(void) { return true; }
void rcu_async_hurry(void) {}
void rcu_async_relax(void) {}

unsigned long get_completed_synchronize_rcu(void) { return RCU_GET_STATE_COMPLETED; }

// The stall time-out in jiffies; clamps the parameter into 3..300 seconds.
unsigned long rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);

    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * HZ;
}

void wakeme_after_rcu(struct callback_head *head)
{
    struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
    complete(&rcu->completion);
}

// Whether entry i repeats an earlier entry's flavour, or is the tiny
// flavour that checktiny skips.
static bool rcu_wait_skip(bool checktiny, int i, call_rcu_func_t *crcu_array)
{
    if (checktiny && crcu_array[i] == call_rcu)
        return true;
    for (int j = 0; j < i; j++)
        if (crcu_array[j] == crcu_array[i])
            return true;
    return false;
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array)
{
    for (int i = 0; i < n; i++) {
        if (rcu_wait_skip(checktiny, i, crcu_array))
            continue;
        init_completion(&rs_array[i].completion);
        crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
    }
    for (int i = 0; i < n; i++) {
        if (rcu_wait_skip(checktiny, i, crcu_array))
            continue;
        wait_for_completion(&rs_array[i].completion);
    }
}

void finish_rcuwait(struct rcuwait *w)
{
    rcu_assign_pointer(w->task, (struct task_struct *)nullptr);
    __set_current_state(TASK_RUNNING);
}

static void rcu_test_sync_prims(void) {}

static int rcu_set_runtime_mode(void)
{
    rcu_test_sync_prims();
    rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
    return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcupdate_announce_bootup_oddness(void)
{
    if (rcu_normal)
        pr_info("\tNo expedited grace period (rcu_normal).\n");
    else if (rcu_normal_after_boot)
        pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
    else if (rcu_expedited)
        pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
    if (rcu_cpu_stall_suppress)
        pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
    if (rcu_cpu_stall_timeout != CONFIG_RCU_CPU_STALL_TIMEOUT)
        pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
    if (rcu_task_stall_timeout != RCU_TASK_STALL_TIMEOUT_DEFAULT)
        pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
                rcu_task_stall_timeout);
    int mult = clamp(rcu_task_stall_info_mult, 1, 10);
    if (mult != rcu_task_stall_info_mult) {
        rcu_task_stall_info_mult = mult;
        pr_info("\tTasks-RCU CPU stall info multiplier clamped to %d (rcu_task_stall_info_mult).\n", mult);
    }
    pr_info("\tTrampoline variant of Tasks RCU enabled.\n");
    pr_info("\tTracing variant of Tasks RCU enabled.\n");
}
