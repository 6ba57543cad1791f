#pragma once
// The timer wheel: cheap, coarse timers whose expiry is an absolute jiffies
// value and whose callback runs in the TIMER softirq of the CPU holding it.
// Timers sit in eight levels of 64 buckets; each level is 8 times coarser
// than the one below. A timer never runs early, only late by up to its
// level's granularity. Also here: the jiffy sleeps and the per-tick entry.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/jiffies.h>
#include <norix/spinlock.h>
#include <norix/compiler.h>

struct lock_class_key;
struct task_struct;

struct timer_list {
    // pprev is null exactly when the timer is not pending; a removed timer
    // has next = LIST_POISON2.
    struct hlist_node entry;
    unsigned long expires; // absolute jiffies, compared wrap-safe
    // Null after a shutdown: every later arming is then a silent no-op.
    void (*function)(struct timer_list *);
    u32 flags;
};

// Bits of timer_list::flags.
#define TIMER_F_CPU 0x0003ffffu        // CPU whose base holds (or last held) it
#define TIMER_F_MIGRATING 0x00040000u  // moving between bases: lock_timer_base spins
#define TIMER_F_DEFERRABLE 0x00080000u // on the deferrable base: never wakes an idle CPU
#define TIMER_F_PINNED 0x00100000u     // never migrated when armed
#define TIMER_F_IRQSAFE 0x00200000u    // callback runs with IRQs off; sync delete from hard IRQ allowed
#define TIMER_F_INIT_FLAGS (TIMER_F_DEFERRABLE | TIMER_F_PINNED | TIMER_F_IRQSAFE)
#define TIMER_F_ARRAYSHIFT 22
#define TIMER_F_INDEX 0xffc00000u // wheel bucket index of a pending timer

// Wheel geometry: 8 levels of 64 buckets, each level 8 times coarser.
#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1u << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_BITS 6
#define LVL_SIZE (1u << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_DEPTH 8
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1ul << LVL_SHIFT(n))
#define LVL_OFFS(n) ((n) * LVL_SIZE)
// Level n >= 1 starts at delta 63 * 8^(n-1).
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))
// A base with nothing pending reports clk + NEXT_TIMER_MAX_DELTA.
#define NEXT_TIMER_MAX_DELTA ((1ul << 30) - 1)

// An unlimited jiffies time-out: the largest signed long.
#define TIMEOUT_INFINITE 0x7fffffffL

enum {
    BASE_STD = 0,
    BASE_DEF = 1, // deferrable timers
    NR_BASES = 2,
};

struct timer_base {
    raw_spinlock_t lock;
    struct timer_list *running_timer;
    // The next jiffy whose buckets are to be processed: one ahead of
    // jiffies while expired timers run.
    unsigned long clk;
    unsigned long next_expiry;
    unsigned int cpu;
    bool next_expiry_recalc;
    bool is_idle;
    bool timers_pending;
    unsigned long pending_map[WHEEL_SIZE / (8 * sizeof(unsigned long))];
    struct hlist_head vectors[WHEEL_SIZE];
} __aligned(64);

// The on-stack timer of schedule_timeout.
struct process_timer {
    struct timer_list timer;
    struct task_struct *task;
};

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)
#define from_timer(var, callback_timer, timer_fieldname) container_of(callback_timer, __typeof__(*var), timer_fieldname)

#define __TIMER_INITIALIZER(_function, _flags) \
    { .entry = { .next = (struct hlist_node *)LIST_POISON2, .pprev = nullptr }, .expires = 0, .function = (_function), .flags = (_flags) }
#define DEFINE_TIMER(_name, _function) struct timer_list _name = __TIMER_INITIALIZER(_function, 0)

static inline bool timer_pending(const struct timer_list *timer) { return !hlist_unhashed(&timer->entry); }

// (Re)arming; expires is absolute jiffies. mod_timer returns 1 if the timer
// was pending, else 0.
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int timer_reduce(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);

// 1 if the timer was pending, 0 if not; try_to_del_timer_sync answers -1
// when the callback runs right now.
int timer_delete(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int timer_delete_sync(struct timer_list *timer);
int timer_shutdown(struct timer_list *timer);
int timer_shutdown_sync(struct timer_list *timer);

unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Jiffy sleeps. schedule_timeout expects the caller to have set the task
// state; it returns the jiffies left (0 when the time passed).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);

// Called from every tick of every CPU.
void update_process_times(int user_tick);
void run_local_timers(void);

// Idle tick stopping: the next timer event in ns (basem is the time of
// basej), and the idle marks.
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
void timer_clear_idle(void);
void timers_update_nohz(void);
extern int sysctl_timer_migration;

int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
void init_timers(void);
