// The tick layers' surroundings for their host tests.
#include "tick_env.h"

#include <norix/clocksource.h>
#include <norix/hrtimer.h>
#include <norix/init.h>
#include <norix/jiffies.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <norix/irq_regs.h>
#include <norix/percpu.h>

// Time, timekeeping and the timer wheel, as the tick sees them.
// No interrupt is being handled: the tick sees no registers.
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);

ktime_t now_ns;
bool hres_clock = true;
int wall_updates, process_ticks;
u64 next_timer_at = KTIME_MAX;
ktime_t ktime_get(void) { return now_ns; }
enum system_states system_state;

int timekeeping_valid_for_hres(void) { return hres_clock; }
u64 timekeeping_max_deferment(void) { return 2ULL * NSEC_PER_SEC; }
void update_wall_time(void) { wall_updates++; }
void do_timer(unsigned long ticks) { jiffies_64 += ticks; }
void update_process_times(int user_tick) { process_ticks++; }
u64 get_next_timer_interrupt(unsigned long basej, u64 basem) { return next_timer_at; }
void timer_clear_idle(void) {}
void timers_update_nohz(void) {}
int timekeeping_suspend(void) { return 0; }
void timekeeping_resume(void) {}
int sched_clock_suspend(void) { return 0; }
void sched_clock_resume(void) {}
void calc_global_load(void) {}
void calc_load_nohz_start(void) {}
void calc_load_nohz_stop(void) {}
void account_idle_ticks(unsigned long ticks) {}
unsigned int nr_iowait_cpu(int cpu) { return 0; }
void quiet_vmstat(void) {}
void nohz_balance_enter_idle(int cpu) {}
bool rcu_needs_cpu(void) { return false; }
bool irq_work_needs_cpu(void) { return false; }
unsigned int local_softirq_pending(void) { return 0; }
int timekeeping_notify(struct clocksource *) { return 0; }
struct clocksource *clocksource_default_clock(void) { return nullptr; }
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) { return 0; }
bool irq_can_set_affinity(unsigned int irq) { return true; }
typedef void (*smp_call_func_t)(void *info);
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    func(info);
    return 0;
}
std::vector<unsigned long> broadcast_ipis;
void tick_broadcast(const struct cpumask *mask) { broadcast_ipis.push_back(cpumask_bits(mask)[0]); }

// hrtimers: enough to carry an expiry.
void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) { *timer = {}; }
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64, const enum hrtimer_mode)
{
    hrtimer_set_expires(timer, tim);
}
int hrtimer_cancel(struct hrtimer *) { return 0; }
int hrtimer_try_to_cancel(struct hrtimer *) { return 0; }
bool hrtimer_active(const struct hrtimer *) { return false; }
ktime_t hrtimer_cb_get_time(struct hrtimer *) { return now_ns; }
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    u64 n = 0;
    while (hrtimer_get_expires(timer) <= now) {
        hrtimer_set_expires(timer, hrtimer_get_expires(timer) + interval);
        n++;
    }
    return n;
}
u64 hrtimer_next_event_without(const struct hrtimer *) { return KTIME_MAX; }
void hrtimer_interrupt(struct clock_event_device *) {}
void hrtimers_resume_local(void) {}
void clock_was_set(unsigned int) {}
void clock_was_set_delayed(void) {}


static FakeDev *fake_of(struct clock_event_device *d) { return reinterpret_cast<FakeDev *>(d); }
static int fake_next(unsigned long delta, struct clock_event_device *d)
{
    fake_of(d)->programmed.push_back(delta);
    return 0;
}
static int fake_stop(struct clock_event_device *) { return 0; }

void make_fake(FakeDev *f, const char *name, int rating, unsigned features, const struct cpumask *mask)
{
    *f = FakeDev();
    f->ced.name = name;
    f->ced.rating = rating;
    f->ced.features = features;
    f->ced.cpumask = mask;
    f->ced.irq = 5;
    f->ced.set_next_event = fake_next;
    f->ced.set_state_oneshot_stopped = fake_stop;
}

