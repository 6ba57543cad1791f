#pragma once
// High-resolution timers: nanosecond timers kept per CPU in one ordered
// tree for each of four clocks and two expiry contexts (hard interrupt and
// the HRTIMER softirq). A timer may carry slack: it may run from its soft
// expiry on and must run by its hard expiry, the tree's sort key.
#include <norix/types.h>
#include <norix/ktime.h>
#include <norix/timerqueue.h>
#include <norix/spinlock.h>
#include <norix/percpu.h>

typedef int clockid_t;

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#define CLOCK_TAI 11

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct clock_event_device;
struct task_struct;

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_HARD = 0x08,

    HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
    HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
    HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
    HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
    HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

enum hrtimer_restart {
    HRTIMER_NORESTART = 0,
    HRTIMER_RESTART = 1,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
    struct timerqueue_node node; // node.expires: the hard expiry, the sort key
    ktime_t _softexpires;
    enum hrtimer_restart (*function)(struct hrtimer *);
    struct hrtimer_clock_base *base; // or the migration placeholder while moving
    u8 state;
    u8 is_rel;
    u8 is_soft;
    u8 is_hard;
};

struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task; // cleared by the callback when the timer fired
};

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC_SOFT,
    HRTIMER_BASE_REALTIME_SOFT,
    HRTIMER_BASE_BOOTTIME_SOFT,
    HRTIMER_BASE_TAI_SOFT,
    HRTIMER_MAX_CLOCK_BASES,
};

#define HRTIMER_ACTIVE_HARD 0x0fu
#define HRTIMER_ACTIVE_SOFT 0xf0u
#define HRTIMER_ACTIVE_ALL 0xffu

struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    unsigned int index;
    clockid_t clockid;
    // Bumped around every change of `running`, under the CPU base lock:
    // odd while a callback's hand-over is in progress.
    unsigned int seq;
    struct hrtimer *running;
    struct timerqueue_head active;
    ktime_t (*get_time)(void);
    ktime_t offset; // this clock minus the monotonic clock
    // This clock's time as read by the expiry pass now running the
    // callbacks (see hrtimer_cb_pass_time).
    ktime_t pass_now;
} __aligned(64);

struct hrtimer_cpu_base {
    raw_spinlock_t lock;
    unsigned int cpu;
    unsigned int active_bases;
    unsigned int clock_was_set_seq;
    unsigned int hres_active : 1;
    unsigned int in_hrtirq : 1;
    unsigned int hang_detected : 1;
    unsigned int softirq_activated : 1;
    unsigned int online : 1;
    u32 nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    u32 max_hang_time;
    ktime_t expires_next; // what the tick device is programmed for (monotonic)
    struct hrtimer *next_timer;
    ktime_t softirq_expires_next;
    struct hrtimer *softirq_next_timer;
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);
extern unsigned int hrtimer_resolution;
extern bool hrtimer_hres_enabled;

// Signed division by a 64-bit divisor.
s64 __ktime_divns(const ktime_t kt, s64 div);

// Expiry accessors.
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->_softexpires = time;
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
    return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}
static inline bool hrtimer_callback_running(const struct hrtimer *timer) { return timer->base->running == timer; }

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
    timer->_softexpires = time;
    timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, const enum hrtimer_mode mode);
static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, tim, 0, mode);
}
static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
    ktime_t soft = hrtimer_get_softexpires(timer);
    hrtimer_start_range_ns(timer, soft, hrtimer_get_expires(timer) - soft, mode);
}
static inline void hrtimer_restart(struct hrtimer *timer) { hrtimer_start_expires(timer, HRTIMER_MODE_ABS); }

// 0: neither queued nor running; 1: dequeued; -1: its callback runs now.
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }
ktime_t hrtimer_cb_get_time(struct hrtimer *timer);
// Inside a callback: the time of the timer's clock that the expiry pass
// running it read, with no clock read of its own (it lags the clock by
// what the pass has run so far).
static inline ktime_t hrtimer_cb_pass_time(const struct hrtimer *timer) { return timer->base->pass_now; }
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}

u64 hrtimer_get_next_event(void);
u64 hrtimer_next_event_without(const struct hrtimer *exclude);

// Tick paths: the event handler in high-resolution mode, and the per-tick
// run before the switch (where the switch itself happens).
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);

void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
void hrtimers_resume_local(void);
#define CLOCK_SET_WALL ((1u << HRTIMER_BASE_REALTIME) | (1u << HRTIMER_BASE_REALTIME_SOFT) | \
                        (1u << HRTIMER_BASE_TAI) | (1u << HRTIMER_BASE_TAI_SOFT))
#define CLOCK_SET_BOOT ((1u << HRTIMER_BASE_BOOTTIME) | (1u << HRTIMER_BASE_BOOTTIME_SOFT))

int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_dying(unsigned int dying_cpu);
void hrtimers_init(void);

// Sleeps.
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, clockid_t clock_id);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);

// nanosleep.
enum timespec_type {
    TT_NONE = 0,
    TT_NATIVE = 1,
    TT_COMPAT = 2,
};
struct restart_block;
struct timespec64;
long do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode);
long hrtimer_nanosleep(ktime_t rqtp, const enum hrtimer_mode mode, const clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
int nanosleep_copyout(struct restart_block *restart, struct timespec64 *ts);
