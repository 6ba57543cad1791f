// The idle loop's decisions: which way an idle pass waits, and what it does
// around the wait. The neighbours it calls record themselves here; the wait
// itself ends by requesting a reschedule, as an interrupt would.
#include <gtest/gtest.h>
#include <host/layer.h>

#include "../../../kernel/sched/sched.h"
#include <norix/sched/task.h>
#include <norix/sched_clock.h>
#include <norix/tick.h>

#include <string>

namespace {
std::string calls;
bool cpu_goes_offline;

void record(const char *what)
{
    calls += what;
    calls += ' ';
}
// An interrupt ends the wait and asks for a reschedule.
void wake_by_interrupt() { set_tsk_need_resched(current); }
} // namespace

int oops_in_progress;
unsigned long long sched_clock(void) { return 0; }
// What the architecture provides around a switch; threads are never
// started from their fork return here.
DEFINE_PER_CPU(struct task_struct *, __entry_task);
int copy_thread(struct task_struct *p, const struct kernel_clone_args *args) { return 0; }
// The idle loop here finds nothing else to run: nothing switches.
extern "C" struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
                                           struct thread_info *next_ti)
{
    ADD_FAILURE() << "switch from the idle loop";
    return prev;
}
// The tests run after start-up: the boot task is in the idle loop.
void schedule_boot_task(void) { ADD_FAILURE() << "start-up sleep path taken"; }

void tick_nohz_idle_enter(void) { record("enter"); }
void tick_nohz_idle_exit(void) { record("exit"); }
void tick_nohz_idle_stop_tick(void) { record("stop-tick"); }
void tick_nohz_idle_restart_tick(void)
{
    record("restart-tick");
    wake_by_interrupt();
}
void arch_cpu_idle(void)
{
    record("wfi");
    wake_by_interrupt();
    local_irq_enable();
}
void flush_smp_call_function_queue(void) { record("calls"); }
void cpuhp_report_idle_dead(void) { record("dead"); }
[[noreturn]] void arch_cpu_idle_dead(void) { throw std::runtime_error("offline"); }

namespace {

class IdleLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_set_cpu(0);
        local_irq_enable();
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        set_cpu_active(0, true);
        init_task = {};
        raw_spin_lock_init(&init_task.pi_lock);
        init_task.cpus_ptr = &init_task.cpus_mask;
        init_task.static_prio = init_task.normal_prio = init_task.prio = DEFAULT_PRIO;
        *cpu_rq(0) = {};
        host_current_task = &init_task;
        sched_init();
        init_task.flags |= PF_IDLE; // as cpu_startup_entry does
        preempt_count_set(1); // the idle task runs with preemption disabled
        calls.clear();
    }
};

TEST_F(IdleLoopTest, WaitsForAnInterruptThenSchedules)
{
    do_idle();
    EXPECT_EQ(calls, "enter stop-tick wfi exit calls ");
    // schedule_idle found nothing else to run and cleared the request.
    EXPECT_FALSE(need_resched());
    EXPECT_FALSE(irqs_disabled());
}

TEST_F(IdleLoopTest, ForcedPollingSpinsWithTheTickRunning)
{
    cpu_idle_poll_ctrl(true); // as "nohlt" does
    do_idle();
    cpu_idle_poll_ctrl(false);
    EXPECT_EQ(calls, "enter restart-tick exit calls ");
}

TEST_F(IdleLoopTest, APendingRescheduleSkipsTheWait)
{
    set_tsk_need_resched(current);
    do_idle();
    EXPECT_EQ(calls, "enter exit calls ");
}

TEST_F(IdleLoopTest, AnOfflineCpuLeavesThroughTheDeadBranch)
{
    set_cpu_online(0, false);
    EXPECT_THROW(do_idle(), std::runtime_error);
    set_cpu_online(0, true);
    EXPECT_EQ(calls, "enter stop-tick dead ");
}

} // namespace
