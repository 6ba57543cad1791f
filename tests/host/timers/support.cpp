#include "support.h"
#include "../../../kernel/time/timer_internal.h"

#include <norix/timer.h>
#include <norix/hrtimer.h>
#include <norix/interrupt.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/string.h>
#include <norix/restart_block.h>
#include <host/layer.h>

#include <atomic>
#include <cstring>
#include <mutex>

DECLARE_PER_CPU(struct timer_base[NR_BASES], timer_bases);

HostTask::HostTask(unsigned int cpu)
{
    host_set_cpu(cpu);
    task.prio = DEFAULT_PRIO;
    host_current_task = &task;
    local_irq_enable();
}

HostTask::~HostTask()
{
    host_set_signal_pending(&task, 0);
    host_current_task = nullptr;
}

void HostTask::set_hardirq(bool on)
{
    if (on)
        preempt_count_add(HARDIRQ_OFFSET);
    else
        preempt_count_sub(HARDIRQ_OFFSET);
}

namespace fake {
volatile ktime_t mono;
std::vector<Programmed> programmed;
std::function<int(ktime_t, int)> program_result;
bool oneshot_change;
std::vector<int> async_calls;

static ktime_t offsets[TK_OFFS_MAX];
static unsigned int clock_was_set_seq;
static void (*softirq_handlers[NR_SOFTIRQS])(struct softirq_action *);
static std::atomic<unsigned int> raised;

void set_offsets(ktime_t real, ktime_t boot, ktime_t tai)
{
    offsets[TK_OFFS_REAL] = real;
    offsets[TK_OFFS_BOOT] = boot;
    offsets[TK_OFFS_TAI] = tai;
    clock_was_set_seq++;
}

bool softirq_pending(int nr) { return raised.load() & (1u << nr); }

void run_softirqs()
{
    unsigned int pending = raised.exchange(0);
    for (int nr = 0; nr < NR_SOFTIRQS; nr++) {
        if ((pending & (1u << nr)) && softirq_handlers[nr])
            softirq_handlers[nr](nullptr);
    }
}

void reset_timers(unsigned long start)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        set_cpu_possible(cpu, true);
        set_cpu_online(cpu, true);
        set_cpu_active(cpu, true);
        std::memset(per_cpu_ptr(&timer_bases, cpu), 0, sizeof(timer_bases));
        struct hrtimer_cpu_base *hb = per_cpu_ptr(&hrtimer_bases, cpu);
        hb->active_bases = 0;
        hrtimers_prepare_cpu(cpu);
    }
    jiffies = start;
    mono = 0;
    set_offsets(0, 0, 0);
    programmed.clear();
    program_result = nullptr;
    oneshot_change = false;
    async_calls.clear();
    raised = 0;
    hrtimer_resolution = NSEC_PER_SEC / HZ;
    init_timers();
    hrtimers_init();
}

void tick()
{
    jiffies = jiffies + 1;
    mono = mono + TICK_NSEC;
    run_local_timers();
    run_softirqs();
}
} // namespace fake

// Softirqs.
void open_softirq(int nr, void (*action)(struct softirq_action *)) { fake::softirq_handlers[nr] = action; }
void raise_softirq(unsigned int nr) { fake::raised |= 1u << nr; }
void raise_softirq_irqoff(unsigned int nr) { fake::raised |= 1u << nr; }
void __raise_softirq_irqoff(unsigned int nr) { fake::raised |= 1u << nr; }

// Timekeeping and the tick device.
ktime_t ktime_get(void) { return fake::mono; }
ktime_t ktime_get_with_offset(enum tk_offsets offs) { return fake::mono + fake::offsets[offs]; }
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    if (*cwsseq != fake::clock_was_set_seq) {
        *cwsseq = fake::clock_was_set_seq;
        *offs_real = fake::offsets[TK_OFFS_REAL];
        *offs_boot = fake::offsets[TK_OFFS_BOOT];
        *offs_tai = fake::offsets[TK_OFFS_TAI];
    }
    return fake::mono;
}
int tick_program_event(ktime_t expires, int force)
{
    fake::programmed.push_back({expires, force});
    return fake::program_result ? fake::program_result(expires, force) : 0;
}
int tick_init_highres(void) { return 0; }
int tick_check_oneshot_change(int allow_nohz) { return std::exchange(fake::oneshot_change, false); }
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int cpu) {}
unsigned long tick_nohz_active;

// Conversions at HZ = 100.
struct timespec64 ns_to_timespec64(s64 nsec) { return {nsec / NSEC_PER_SEC, (long)(nsec % NSEC_PER_SEC)}; }
unsigned long __msecs_to_jiffies(const unsigned int m) { return (m + 9) / 10; }
unsigned int jiffies_to_msecs(const unsigned long j) { return j * 10; }

// The scheduler, RCU, irq_work, POSIX CPU timers and hotplug: nothing to do.
int get_nohz_timer_target(void) { return smp_processor_id(); }
void wake_up_nohz_cpu(int cpu) {}
void scheduler_tick(void) {}
void account_process_tick(struct task_struct *p, int user_tick) {}
void rcu_sched_clock_irq(int user) {}
void irq_work_tick(void) {}
void run_posix_cpu_timers(void) {}
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
void timerfd_clock_was_set(void) {}
int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
    fake::async_calls.push_back(cpu);
    return 0;
}
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
    if (cpu != (int)smp_processor_id())
        return -ENXIO;
    func(info);
    return 0;
}
long do_no_restart_syscall(struct restart_block *parm) { return -EINTR; }
