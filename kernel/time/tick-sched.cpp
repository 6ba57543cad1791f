// Idle tick stopping: once a CPU's tick device runs one-shot, the tick is
// emulated per CPU by sched_timer (an hrtimer in high-resolution mode, the
// device's own handler otherwise), and an idle CPU stops it until its next
// timer event, then catches jiffies up and charges the slept ticks to idle.
#include "tick-internal.h"
#include "tick-sched.h"

#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/irq_work.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/kstrtox.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/loadavg.h>
#include <norix/smp.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <asm/ptrace.h>

static DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

// The time of the last jiffies increment, on the 10 ms grid.
ktime_t last_jiffies_update;
bool tick_nohz_enabled __read_mostly = true;
unsigned long tick_nohz_active __read_mostly;
int sched_skew_tick;

struct tick_sched *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

void tick_do_update_jiffies64(ktime_t now)
{
    unsigned long ticks = 1;
    unsigned int seq;
    ktime_t delta, nextp;

    // Quick check without the lock; the 64-bit value needs the sequence
    // count on this machine.
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        nextp = tick_next_period;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    if (now < nextp)
        return;

    raw_spin_lock(&jiffies_lock);
    // Another CPU may have done it meanwhile.
    if (now < tick_next_period) {
        raw_spin_unlock(&jiffies_lock);
        return;
    }

    write_seqcount_begin(&jiffies_seq);

    delta = ktime_sub(now, tick_next_period);
    if (unlikely(delta >= TICK_PERIOD_NS)) {
        // A long sleep: all the missed ticks at once.
        s64 incr = TICK_PERIOD_NS;

        ticks += (unsigned long)div_u64(delta, (u32)incr);
        last_jiffies_update = ktime_add_ns(last_jiffies_update, incr * ticks);
    } else {
        last_jiffies_update = ktime_add_ns(last_jiffies_update, TICK_PERIOD_NS);
    }

    jiffies_64 += ticks;
    tick_next_period = ktime_add_ns(last_jiffies_update, TICK_PERIOD_NS);

    write_seqcount_end(&jiffies_seq);

    calc_global_load();

    raw_spin_unlock(&jiffies_lock);
    update_wall_time();
}

static ktime_t tick_init_jiffy_update(void)
{
    ktime_t period;

    raw_spin_lock(&jiffies_lock);
    write_seqcount_begin(&jiffies_seq);
    // The grid starts at the first whole tick from the first tick on.
    if (last_jiffies_update == 0) {
        u32 rem;

        div_u64_rem(tick_next_period, TICK_NSEC, &rem);
        if (rem)
            tick_next_period += TICK_NSEC - rem;
        last_jiffies_update = tick_next_period;
    }
    period = last_jiffies_update;
    write_seqcount_end(&jiffies_seq);
    raw_spin_unlock(&jiffies_lock);
    return period;
}

#define MAX_STALLED_JIFFIES 5

static void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
    int cpu = smp_processor_id();

    // The holder stopped its tick: the first CPU to tick takes the duty.
    if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
        tick_do_timer_cpu = cpu;

    if (tick_do_timer_cpu == cpu)
        tick_do_update_jiffies64(now);

    // The duty CPU may be stalled (long interrupt-off section, or in a
    // hypervisor): after five unchanged ticks this CPU updates jiffies.
    if (ts->last_tick_jiffies != jiffies) {
        ts->stalled_jiffies = 0;
        ts->last_tick_jiffies = READ_ONCE(jiffies);
    } else {
        if (++ts->stalled_jiffies == MAX_STALLED_JIFFIES) {
            tick_do_update_jiffies64(now);
            ts->stalled_jiffies = 0;
            ts->last_tick_jiffies = READ_ONCE(jiffies);
        }
    }

    if (ts->inidle)
        ts->got_idle_tick = 1;
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
    // This tick may have come early; the next reprogramming is forced.
    if (ts->tick_stopped) {
        if (is_idle_task(current))
            ts->idle_jiffies++;
        ts->next_tick = 0;
    }
    update_process_times(regs && user_mode(regs));
}

// The tick in high-resolution mode.
static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
    struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
    struct pt_regs *regs = get_irq_regs();
    // The interrupt has just read the clock: one read per tick is enough.
    ktime_t now = hrtimer_cb_pass_time(timer);

    tick_sched_do_timer(ts, now);

    // Without interrupt registers this runs from the softirq fallback.
    if (regs)
        tick_sched_handle(ts, regs);
    else
        ts->next_tick = 0;

    if (unlikely(ts->tick_stopped))
        return HRTIMER_NORESTART;

    hrtimer_forward(timer, now, TICK_PERIOD_NS);
    return HRTIMER_RESTART;
}

// The tick in low-resolution one-shot mode: the tick device's handler.
static void tick_nohz_handler(struct clock_event_device *dev)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    struct pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();

    dev->next_event = KTIME_MAX;

    tick_sched_do_timer(ts, now);
    tick_sched_handle(ts, regs);

    if (unlikely(ts->tick_stopped)) {
        // Stop the device: the tick stays off until the idle code decides.
        tick_program_event(KTIME_MAX, 1);
        return;
    }

    hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
    tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

static void tick_nohz_activate(struct tick_sched *ts, enum tick_nohz_mode mode)
{
    if (!tick_nohz_enabled)
        return;
    ts->nohz_mode = mode;
    // The first CPU in a NOHZ mode tells the timer wheel.
    if (!__atomic_fetch_or(&tick_nohz_active, 1UL, __ATOMIC_SEQ_CST))
        timers_update_nohz();
}

static void tick_nohz_switch_to_nohz(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t next;

    if (!tick_nohz_enabled)
        return;
    if (tick_switch_to_oneshot(tick_nohz_handler))
        return;

    // The emulated tick keeps the jiffies grid.
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    next = tick_init_jiffy_update();

    hrtimer_set_expires(&ts->sched_timer, next);
    hrtimer_forward_now(&ts->sched_timer, TICK_PERIOD_NS);
    tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
    tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
}

int tick_check_oneshot_change(int allow_nohz)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

    if (!(__atomic_fetch_and(&ts->check_clocks, ~1UL, __ATOMIC_SEQ_CST) & 1))
        return 0;
    if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;

    tick_nohz_switch_to_nohz();
    return 0;
}

void tick_setup_sched_timer(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();

    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
    ts->sched_timer.function = tick_sched_timer;

    hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

    // Spread the CPUs' ticks over half a tick.
    if (sched_skew_tick) {
        u64 offset = TICK_PERIOD_NS >> 1;
        do_div(offset, num_possible_cpus());
        offset *= smp_processor_id();
        hrtimer_set_expires(&ts->sched_timer, ktime_add_ns(hrtimer_get_expires(&ts->sched_timer), offset));
    }

    hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
    hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
    tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    ktime_t idle_sleeptime, iowait_sleeptime;
    unsigned long idle_calls, idle_sleeps;

    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);

    idle_sleeptime = ts->idle_sleeptime;
    iowait_sleeptime = ts->iowait_sleeptime;
    idle_calls = ts->idle_calls;
    idle_sleeps = ts->idle_sleeps;
    memset(ts, 0, sizeof(*ts));
    ts->idle_sleeptime = idle_sleeptime;
    ts->iowait_sleeptime = iowait_sleeptime;
    ts->idle_calls = idle_calls;
    ts->idle_sleeps = idle_sleeps;
}

void tick_clock_notify(void)
{
    int cpu;

    for_each_possible_cpu(cpu)
        __atomic_fetch_or(&per_cpu(tick_cpu_sched, cpu).check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

void tick_oneshot_notify(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

    __atomic_fetch_or(&ts->check_clocks, 1UL, __ATOMIC_SEQ_CST);
}

// Idle time accounting.

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
    ktime_t delta;

    if (WARN_ON_ONCE(!ts->idle_active))
        return;

    delta = ktime_sub(now, ts->idle_entrytime);

    write_seqcount_begin(&ts->idle_sleeptime_seq);
    if (nr_iowait_cpu(smp_processor_id()) > 0)
        ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
    else
        ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
    ts->idle_entrytime = now;
    ts->idle_active = 0;
    write_seqcount_end(&ts->idle_sleeptime_seq);
}

static void tick_nohz_start_idle(struct tick_sched *ts)
{
    write_seqcount_begin(&ts->idle_sleeptime_seq);
    ts->idle_entrytime = ktime_get();
    ts->idle_active = 1;
    write_seqcount_end(&ts->idle_sleeptime_seq);
}

static u64 get_cpu_sleep_time_us(struct tick_sched *ts, ktime_t *sleeptime, bool compute_delta,
                                 u64 *last_update_time)
{
    ktime_t now, idle;
    unsigned int seq;

    if (!tick_nohz_active)
        return (u64)-1;

    now = ktime_get();
    if (last_update_time)
        *last_update_time = ktime_to_us(now);

    do {
        seq = read_seqcount_begin(&ts->idle_sleeptime_seq);
        if (ts->idle_active && compute_delta) {
            ktime_t delta = ktime_sub(now, ts->idle_entrytime);
            idle = ktime_add(*sleeptime, delta);
        } else {
            idle = *sleeptime;
        }
    } while (read_seqcount_retry(&ts->idle_sleeptime_seq, seq));

    return ktime_to_us(idle);
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

    return get_cpu_sleep_time_us(ts, &ts->idle_sleeptime, !nr_iowait_cpu(cpu), last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);

    return get_cpu_sleep_time_us(ts, &ts->iowait_sleeptime, nr_iowait_cpu(cpu), last_update_time);
}

// Stopping and restarting the tick.

static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
    hrtimer_cancel(&ts->sched_timer);
    hrtimer_set_expires(&ts->sched_timer, ts->last_tick);

    // Back onto the tick grid.
    hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);

    if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
        hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
    else
        tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);

    ts->next_tick = 0;
}

#define NOHZ_SOFTIRQ_IGNORED ((1U << TIMER_SOFTIRQ) | (1U << IRQ_POLL_SOFTIRQ) | (1U << HRTIMER_SOFTIRQ) | (1U << RCU_SOFTIRQ))

static bool report_idle_softirq(void)
{
    static int ratelimit;
    unsigned int pending = local_softirq_pending();

    if (likely(!pending))
        return false;

    // On a CPU going down some softirqs stay pending on purpose.
    if (!cpu_active(smp_processor_id())) {
        pending &= ~NOHZ_SOFTIRQ_IGNORED;
        if (!pending)
            return false;
    }

    if (ratelimit >= 10)
        return false;

    pr_warn("NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n", pending);
    ratelimit++;
    return true;
}

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
    if (unlikely(!cpu_online(cpu))) {
        if (cpu == tick_do_timer_cpu)
            tick_do_timer_cpu = TICK_DO_TIMER_NONE;
        ts->next_tick = 0;
        return false;
    }

    if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE))
        return false;

    if (need_resched())
        return false;

    if (unlikely(report_idle_softirq()))
        return false;

    return true;
}

static u64 tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
    u64 basemono, next_tick, delta, expires;
    unsigned long basejiff;
    unsigned int seq;

    do {
        seq = read_seqcount_begin(&jiffies_seq);
        basemono = last_jiffies_update;
        basejiff = jiffies;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    ts->last_jiffies = basejiff;
    ts->timer_expires_base = basemono;

    // RCU, irq_work or pending timers keep the next tick.
    if (rcu_needs_cpu() || irq_work_needs_cpu() || (local_softirq_pending() & (1U << TIMER_SOFTIRQ))) {
        next_tick = basemono + TICK_NSEC;
    } else {
        next_tick = get_next_timer_interrupt(basejiff, basemono);
        ts->next_timer = next_tick;
    }

    delta = next_tick - basemono;
    if (delta <= (u64)TICK_NSEC) {
        timer_clear_idle();
        // A stopped tick stays stopped until the next event.
        if (!ts->tick_stopped) {
            ts->timer_expires = 0;
            return 0;
        }
    }

    // Only the CPU with the jiffies duty (or the one that had it last while
    // nobody has it) is bound by how long the clocksource may go unread.
    delta = timekeeping_max_deferment();
    if (cpu != tick_do_timer_cpu && (tick_do_timer_cpu != TICK_DO_TIMER_NONE || !ts->do_timer_last))
        delta = KTIME_MAX;

    if (delta < (u64)(KTIME_MAX - basemono))
        expires = basemono + delta;
    else
        expires = KTIME_MAX;

    ts->timer_expires = min_t(u64, expires, next_tick);
    return ts->timer_expires;
}

static void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
    struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
    u64 basemono = ts->timer_expires_base;
    u64 expires = ts->timer_expires;

    ts->timer_expires_base = 0;

    // Give up the jiffies duty while asleep; remember having had it.
    if (cpu == tick_do_timer_cpu) {
        tick_do_timer_cpu = TICK_DO_TIMER_NONE;
        ts->do_timer_last = 1;
    } else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
        ts->do_timer_last = 0;
    }

    if (ts->tick_stopped && (u64)ts->next_tick == expires) {
        if (expires == KTIME_MAX || ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
            return;
        WARN_ONCE(1, "basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
                  basemono, ts->next_tick, dev->next_event, hrtimer_active(&ts->sched_timer),
                  hrtimer_get_expires(&ts->sched_timer));
    }

    if (!ts->tick_stopped) {
        calc_load_nohz_start();
        quiet_vmstat();
        ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
        ts->tick_stopped = 1;
    }

    ts->next_tick = expires;

    if (unlikely(expires == KTIME_MAX)) {
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
            hrtimer_cancel(&ts->sched_timer);
        else
            tick_program_event(KTIME_MAX, 1);
        return;
    }

    if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
        hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
    } else {
        hrtimer_set_expires(&ts->sched_timer, expires);
        tick_program_event(expires, 1);
    }
}

static void tick_nohz_retain_tick(struct tick_sched *ts) { ts->timer_expires_base = 0; }

static void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
    tick_do_update_jiffies64(now);
    timer_clear_idle();
    calc_load_nohz_stop();
    ts->tick_stopped = 0;
    tick_nohz_restart(ts, now);
}

static void tick_nohz_account_idle_time(struct tick_sched *ts, ktime_t now)
{
    unsigned long ticks;

    ts->idle_exittime = now;
    ticks = jiffies - ts->idle_jiffies;
    if (ticks && ticks < LONG_MAX)
        account_idle_ticks(ticks);
}

void tick_nohz_idle_stop_tick(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    int cpu = smp_processor_id();
    ktime_t expires;

    // The governor may have computed it already.
    if (ts->timer_expires_base)
        expires = ts->timer_expires;
    else if (can_stop_idle_tick(cpu, ts))
        expires = tick_nohz_next_event(ts, cpu);
    else
        return;

    ts->idle_calls++;

    if (expires > 0LL) {
        int was_stopped = ts->tick_stopped;

        tick_nohz_stop_tick(ts, cpu);

        ts->idle_sleeps++;
        ts->idle_expires = expires;

        if (!was_stopped && ts->tick_stopped) {
            ts->idle_jiffies = ts->last_jiffies;
            nohz_balance_enter_idle(cpu);
        }
    } else {
        tick_nohz_retain_tick(ts);
    }
}

void tick_nohz_idle_retain_tick(void)
{
    tick_nohz_retain_tick(this_cpu_ptr(&tick_cpu_sched));
    timer_clear_idle();
}

void tick_nohz_idle_enter(void)
{
    struct tick_sched *ts;

    local_irq_disable();
    ts = this_cpu_ptr(&tick_cpu_sched);
    WARN_ON_ONCE(ts->timer_expires_base);
    ts->inidle = 1;
    tick_nohz_start_idle(ts);
    local_irq_enable();
}

void tick_nohz_irq_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

    // The interrupt's own time is not idle.
    if (ts->inidle)
        tick_nohz_start_idle(ts);
}

bool tick_nohz_idle_got_tick(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

    if (ts->got_idle_tick) {
        ts->got_idle_tick = 0;
        return true;
    }
    return false;
}

ktime_t tick_nohz_get_next_hrtimer(void) { return __this_cpu_read(tick_cpu_device.evtdev)->next_event; }

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
    struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    int cpu = smp_processor_id();
    // The idle entry time is close enough to now.
    ktime_t now = ts->idle_entrytime;
    ktime_t next_event;

    WARN_ON_ONCE(!ts->inidle);

    *delta_next = ktime_sub(dev->next_event, now);

    if (!can_stop_idle_tick(cpu, ts))
        return *delta_next;

    next_event = tick_nohz_next_event(ts, cpu);
    if (!next_event)
        return *delta_next;

    // The next timer event, not counting the tick itself.
    next_event = min_t(u64, next_event, hrtimer_next_event_without(&ts->sched_timer));
    return ktime_sub(next_event, now);
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).idle_calls; }
unsigned long tick_nohz_get_idle_calls(void) { return this_cpu_ptr(&tick_cpu_sched)->idle_calls; }
bool tick_nohz_tick_stopped(void) { return this_cpu_ptr(&tick_cpu_sched)->tick_stopped; }
bool tick_nohz_tick_stopped_cpu(int cpu) { return per_cpu(tick_cpu_sched, cpu).tick_stopped; }

void tick_nohz_idle_restart_tick(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);

    if (ts->tick_stopped) {
        ktime_t now = ktime_get();
        tick_nohz_restart_sched_tick(ts, now);
        tick_nohz_account_idle_time(ts, now);
    }
}

void tick_nohz_idle_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    bool idle_active, tick_stopped;
    ktime_t now = 0;

    local_irq_disable();

    WARN_ON_ONCE(!ts->inidle);
    WARN_ON_ONCE(ts->timer_expires_base);

    ts->inidle = 0;
    idle_active = ts->idle_active;
    tick_stopped = ts->tick_stopped;

    if (idle_active || tick_stopped)
        now = ktime_get();
    if (idle_active)
        tick_nohz_stop_idle(ts, now);
    if (tick_stopped) {
        tick_nohz_restart_sched_tick(ts, now);
        tick_nohz_account_idle_time(ts, now);
    }

    local_irq_enable();
}

void tick_irq_enter(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now;

    tick_check_oneshot_broadcast_this_cpu();

    if (!ts->idle_active && !ts->tick_stopped)
        return;
    now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    // Catch jiffies up: this CPU may be the first awake after a long sleep.
    if (ts->tick_stopped) {
        unsigned long flags;

        ts->idle_waketime = now;
        local_irq_save(flags);
        tick_do_update_jiffies64(now);
        local_irq_restore(flags);
    }
}

static int __init setup_tick_nohz(char *str)
{
    bool enabled;

    if (kstrtobool(str, &enabled))
        return 0;
    tick_nohz_enabled = enabled;
    return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
    if (kstrtoint(str, 0, &sched_skew_tick))
        sched_skew_tick = 0;
    return 0;
}
early_param("skew_tick", skew_tick);
