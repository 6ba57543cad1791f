// Placeholders for services the time code calls and other areas of this
// wave provide; each is weak and gives way to the real definition.
#include <norix/clockchips.h>
#include <norix/hrtimer.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>

// timers: the per-tick work of the timer wheel.
__weak void update_process_times(int user_tick) {}
// timers: the wheel's next event for idle tick stopping.
__weak u64 get_next_timer_interrupt(unsigned long basej, u64 basem) { return KTIME_MAX; }
// timers: leaving the wheel's idle state.
__weak void timer_clear_idle(void) {}
// timers: the wheel learns that ticks may stop.
__weak void timers_update_nohz(void) {}
// timers: hrtimer set-up.
__weak void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode) {}
// timers: hrtimer arming.
__weak void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode) {}
// timers: hrtimer cancelling.
__weak int hrtimer_cancel(struct hrtimer *timer) { return 0; }
// timers: hrtimer cancelling without waiting.
__weak int hrtimer_try_to_cancel(struct hrtimer *timer) { return 0; }
// timers: moving an hrtimer's expiry forward.
__weak u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval) { return 0; }
// timers: the clock of a running hrtimer.
__weak ktime_t hrtimer_cb_get_time(struct hrtimer *timer) { return ktime_get(); }
// timers: whether an hrtimer is queued or running.
__weak bool hrtimer_active(const struct hrtimer *timer) { return false; }
// timers: the high-resolution event handler.
__weak void hrtimer_interrupt(struct clock_event_device *dev) {}
// timers: the next hrtimer but one.
__weak u64 hrtimer_next_event_without(const struct hrtimer *exclude) { return KTIME_MAX; }
// timers: telling the hrtimer bases of a clock setting.
__weak void clock_was_set(unsigned int bases) {}
// timers: the same, from interrupt context.
__weak void clock_was_set_delayed(void) {}
// timers: hrtimers after a resume.
__weak void hrtimers_resume_local(void) {}

// locks: the global load average, sampled by the tick.
__weak void calc_global_load(void) {}
