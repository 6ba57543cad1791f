#pragma once
// The timekeeper and its readers: CLOCK_MONOTONIC, REALTIME, BOOTTIME, TAI
// and MONOTONIC_RAW, all derived from one record updated every tick.
#include <norix/types.h>
#include <norix/ktime.h>
#include <norix/time64.h>
#include <norix/clocksource.h>

// What a reader needs of one base: time = base + (((now - cycle_last) &
// mask) * mult + xtime_nsec) >> shift.
struct tk_read_base {
    struct clocksource *clock;
    u64 mask;
    u64 cycle_last;
    u32 mult;
    u32 shift;
    u64 xtime_nsec; // shifted ns beyond the last whole second
    ktime_t base;
    u64 base_real;
};

struct timekeeper {
    struct tk_read_base tkr_mono;
    struct tk_read_base tkr_raw;
    u64 xtime_sec;
    unsigned long ktime_sec;
    struct timespec64 wall_to_monotonic;
    ktime_t offs_real;
    ktime_t offs_boot;
    ktime_t offs_tai;
    s32 tai_offset;
    unsigned int clock_was_set_seq;
    u8 cs_was_changed_seq;
    ktime_t next_leap_ktime;
    u64 raw_sec;
    struct timespec64 monotonic_to_boot;
    u64 cycle_interval;
    u64 xtime_interval;
    s64 xtime_remainder;
    u64 raw_interval;
    u64 ntp_tick;
    s64 ntp_error;
    u32 ntp_error_shift;
    u32 ntp_err_mult;
    u32 skip_second_overflow;
};

enum tk_offsets {
    TK_OFFS_REAL = 0,
    TK_OFFS_BOOT,
    TK_OFFS_TAI,
    TK_OFFS_MAX,
};

struct system_time_snapshot {
    u64 cycles;
    ktime_t real;
    ktime_t raw;
    enum clocksource_ids cs_id;
    unsigned int clock_was_set_seq;
    u8 cs_was_changed_seq;
};

struct ktime_timestamps {
    u64 mono;
    u64 boot;
    u64 real;
};

struct system_counterval_t {
    u64 cycles;
    struct clocksource *cs;
};

struct system_device_crosststamp {
    ktime_t device;
    ktime_t sys_realtime;
    ktime_t sys_monoraw;
};

extern int timekeeping_suspended;
extern int persistent_clock_is_local;

// Readers under the sequence count.
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
u32 ktime_get_resolution_ns(void);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
void ktime_get_coarse_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
void getboottime64(struct timespec64 *ts);
unsigned long random_get_entropy_fallback(void);

static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_coarse_boottime(void) { return ktime_get_coarse_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_mono_to_real(ktime_t mono) { return ktime_mono_to_any(mono, TK_OFFS_REAL); }
static inline u64 ktime_get_ns(void) { return ktime_to_ns(ktime_get()); }
static inline u64 ktime_get_real_ns(void) { return ktime_to_ns(ktime_get_real()); }
static inline u64 ktime_get_boottime_ns(void) { return ktime_to_ns(ktime_get_boottime()); }
static inline u64 ktime_get_raw_ns(void) { return ktime_to_ns(ktime_get_raw()); }

// Lock-free readers, safe in any context.
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
u64 ktime_get_real_fast_ns(void);
void ktime_get_fast_timestamps(struct ktime_timestamps *snap);

// Updates.
void timekeeping_init(void);
void update_wall_time(void);
void do_timer(unsigned long ticks);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);
int do_settimeofday64(const struct timespec64 *ts);
void timekeeping_warp_clock(void);
int timekeeping_notify(struct clocksource *clock);
u64 timekeeping_max_deferment(void);
int timekeeping_valid_for_hres(void);
int timekeeping_suspend(void);
void timekeeping_resume(void);
void timekeeping_inject_sleeptime64(const struct timespec64 *delta);
int timekeeping_inject_offset(const struct timespec64 *ts);
bool timekeeping_rtc_skipsuspend(void);
bool timekeeping_rtc_skipresume(void);
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, struct system_counterval_t *sys_counterval,
                                                      void *ctx),
                                  void *ctx, struct system_time_snapshot *history_begin,
                                  struct system_device_crosststamp *xtstamp);
void read_persistent_clock64(struct timespec64 *ts);

// NTP hooks the tick accumulation calls.
u64 ntp_tick_length(void);
int second_overflow(time64_t secs);
ktime_t ntp_get_next_leap(void);
void ntp_clear(void);
void ntp_init(void);
