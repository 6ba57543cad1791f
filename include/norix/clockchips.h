#pragma once
// Clock-event devices: timer hardware that interrupts at a programmed moment
// or periodically. Drivers register them here; the tick layer picks one per
// CPU and one broadcast device, and programs them.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/ktime.h>
#include <norix/cpumask.h>

struct module;

enum clock_event_state {
    CLOCK_EVT_STATE_DETACHED = 0,
    CLOCK_EVT_STATE_SHUTDOWN,
    CLOCK_EVT_STATE_PERIODIC,
    CLOCK_EVT_STATE_ONESHOT,
    CLOCK_EVT_STATE_ONESHOT_STOPPED,
};

#define CLOCK_EVT_F_PERIODIC 0x01
#define CLOCK_EVT_F_ONESHOT 0x02
#define CLOCK_EVT_F_KTIME 0x04
#define CLOCK_EVT_F_STOPS_IN_IDLE 0x08
#define CLOCK_EVT_F_DUMMY 0x10
#define CLOCK_EVT_F_MOVABLE_IRQ 0x20
#define CLOCK_EVT_F_PER_CPU 0x40
#define CLOCK_EVT_F_HRTIMER 0x80

struct clock_event_device {
    void (*event_handler)(struct clock_event_device *);
    int (*set_next_event)(unsigned long delta, struct clock_event_device *);
    int (*set_next_ktime)(ktime_t expires, struct clock_event_device *);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_state state_use_accessors;
    unsigned int features;
    unsigned long retries;
    int (*set_state_periodic)(struct clock_event_device *);
    int (*set_state_oneshot)(struct clock_event_device *);
    int (*set_state_oneshot_stopped)(struct clock_event_device *);
    int (*set_state_shutdown)(struct clock_event_device *);
    int (*tick_resume)(struct clock_event_device *);
    void (*broadcast)(const struct cpumask *mask);
    void (*suspend)(struct clock_event_device *);
    void (*resume)(struct clock_event_device *);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char *name;
    int rating;
    int irq;
    int bound_on;
    const struct cpumask *cpumask;
    struct list_head list;
    struct module *owner;
} __aligned(64);

static inline enum clock_event_state clockevent_get_state(struct clock_event_device *dev)
{
    return dev->state_use_accessors;
}
static inline void clockevent_set_state(struct clock_event_device *dev, enum clock_event_state state)
{
    dev->state_use_accessors = state;
}
static inline bool clockevent_state_detached(struct clock_event_device *dev) { return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED; }
static inline bool clockevent_state_shutdown(struct clock_event_device *dev) { return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN; }
static inline bool clockevent_state_periodic(struct clock_event_device *dev) { return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC; }
static inline bool clockevent_state_oneshot(struct clock_event_device *dev) { return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT; }
static inline bool clockevent_state_oneshot_stopped(struct clock_event_device *dev) { return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED; }

// Nanoseconds to device ticks: (ns * mult) >> shift, from `freq` Hz.
void clockevents_calc_mult_shift(struct clock_event_device *ce, u32 freq, u32 maxsec);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);

void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
int clockevents_update_freq(struct clock_event_device *ce, u32 freq);
int __clockevents_update_freq(struct clock_event_device *dev, u32 freq);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_suspend(void);
void clockevents_resume(void);

// For the tick layers (callers hold clockevents_lock where noted there).
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev);
void clockevents_handle_noop(struct clock_event_device *dev);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);

// The per-CPU sysfs files' logic.
ssize_t clockevents_current_device_show(int cpu, char *buf);
ssize_t clockevents_unbind_device_store(int cpu, const char *buf, size_t count);
ssize_t clockevents_broadcast_device_show(char *buf);

// The architecture's timer broadcast (timer IPI); referenced weakly so that
// its absence can be noticed.
void tick_broadcast(const struct cpumask *mask) __weak;
int tick_receive_broadcast(void);
void tick_setup_hrtimer_broadcast(void);
