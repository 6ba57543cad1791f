#pragma once
// The tick: one clock-event device per CPU gives it its timer interrupt
// (periodic, or one-shot for high-resolution timers and idle tick stopping);
// one CPU at a time advances jiffies and the wall clock; CPUs whose timer
// stops in deep idle are served by a broadcast device.
#include <norix/types.h>
#include <norix/ktime.h>
#include <norix/cpumask.h>

struct clock_event_device;
struct tick_sched;

enum tick_device_mode {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
    struct clock_event_device *evtdev;
    enum tick_device_mode mode;
};

enum tick_broadcast_mode {
    TICK_BROADCAST_OFF = 0,
    TICK_BROADCAST_ON,
    TICK_BROADCAST_FORCE,
};

enum tick_broadcast_state {
    TICK_BROADCAST_EXIT = 0,
    TICK_BROADCAST_ENTER,
};

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;

void tick_init(void);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_check_new_device(struct clock_event_device *newdev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
struct tick_device *tick_get_device(int cpu);
void tick_handover_do_timer(void);
void tick_shutdown(unsigned int cpu);
void tick_suspend(void);
void tick_resume(void);
void tick_resume_local(void);
void tick_freeze(void);
void tick_unfreeze(void);

// One-shot mode (high-resolution timers, idle tick stopping).
int tick_program_event(ktime_t expires, int force);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event);
void tick_resume_oneshot(void);
int tick_init_highres(void);
int tick_oneshot_mode_active(void);
int tick_is_oneshot_available(void);
int tick_broadcast_oneshot_control(enum tick_broadcast_state state);
static inline void tick_broadcast_enable(void) {}

// Broadcast.
void tick_broadcast_init(void);
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_broadcast_control(enum tick_broadcast_mode mode);
int __tick_broadcast_oneshot_control(enum tick_broadcast_state state);
void tick_broadcast_switch_to_oneshot(void);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
int tick_broadcast_oneshot_active(void);
bool tick_broadcast_oneshot_available(void);
int tick_check_broadcast_expired(void);
void tick_check_oneshot_broadcast_this_cpu(void);
bool tick_is_broadcast_device(struct clock_event_device *dev);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
struct clock_event_device *tick_get_wakeup_device(int cpu);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
void tick_broadcast_offline(unsigned int cpu);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
bool tick_resume_check_broadcast(void);

// Idle tick stopping.
extern bool tick_nohz_enabled;
extern unsigned long tick_nohz_active;
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
bool tick_nohz_idle_got_tick(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
struct tick_sched *tick_get_tick_sched(int cpu);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
void tick_do_update_jiffies64(ktime_t now);
