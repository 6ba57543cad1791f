#pragma once
// Clocksources: free-running counters that timekeeping reads. Drivers fill a
// struct clocksource and register it; the registry keeps them sorted by
// rating and hands the best (or the one named on the command line) to
// timekeeping once booting has finished.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/math64.h>

struct clocksource;
struct module;

enum clocksource_ids {
    CSID_GENERIC = 0,
    CSID_ARM_ARCH_COUNTER,
    CSID_MAX,
};

enum vdso_clock_mode {
    VDSO_CLOCKMODE_NONE = 0,
    VDSO_CLOCKMODE_ARCHTIMER,
    VDSO_CLOCKMODE_MAX,
};

struct clocksource {
    u64 (*read)(struct clocksource *cs);
    u64 mask;               // 2^bits - 1; cycle deltas are taken modulo this
    u32 mult;               // ns = (cycles * mult) >> shift
    u32 shift;
    u64 max_idle_ns;        // longest safe gap between two reads
    u32 maxadj;             // 11 % of mult
    u32 uncertainty_margin; // ns
    u64 max_cycles;         // largest delta that converts without overflow
    const char *name;
    struct list_head list;  // clocksource_list, highest rating first
    int rating;
    enum clocksource_ids id;
    enum vdso_clock_mode vdso_clock_mode;
    unsigned long flags;
    int (*enable)(struct clocksource *cs);
    void (*disable)(struct clocksource *cs);
    void (*suspend)(struct clocksource *cs);
    void (*resume)(struct clocksource *cs);
    void (*mark_unstable)(struct clocksource *cs);
    void (*tick_stable)(struct clocksource *cs);
    struct module *owner;
};

#define CS_FLAG_CONTINUOUS 0x01
#define CS_FLAG_HRES 0x20
#define CS_FLAG_UNSTABLE 0x40
#define CS_FLAG_NONSTOP 0x80

#define CLOCKSOURCE_MASK(bits) (~0ULL >> (64 - (bits)))

// Name buffer of the override and of the sysfs writes: 31 characters usable.
#define CS_NAME_LEN 32

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) { return ((u64)cycles * mult) >> shift; }

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
static inline int __clocksource_register(struct clocksource *cs) { return __clocksource_register_scale(cs, 1, 0); }
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end);

// For timekeeping.
struct clocksource *clocksource_default_clock(void);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);

// The sysfs files' logic: name parsing, reading and writing.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

// Counters read with one load from a memory-mapped register.
struct clocksource_mmio {
    void *reg;
    struct clocksource clksrc;
};
u64 clocksource_mmio_readl_up(struct clocksource *c);
u64 clocksource_mmio_readl_down(struct clocksource *c);
u64 clocksource_mmio_readw_up(struct clocksource *c);
u64 clocksource_mmio_readw_down(struct clocksource *c);
int clocksource_mmio_init(void *base, const char *name, unsigned long hz, int rating, unsigned bits,
                          u64 (*read)(struct clocksource *));

int register_refined_jiffies(long clock_tick_rate);

// The fs-level initcall after which clocksources are selected.
int clocksource_done_booting(void);
