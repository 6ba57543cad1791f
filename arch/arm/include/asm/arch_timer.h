#pragma once
// The ARMv7 generic timer's coprocessor registers: the shared 64-bit system
// counter and this CPU's physical and virtual compare timers.
#include <norix/compiler.h>
#include <norix/types.h>

#define ARCH_TIMER_CTRL_ENABLE (1U << 0)
#define ARCH_TIMER_CTRL_IT_MASK (1U << 1)
#define ARCH_TIMER_CTRL_IT_STAT (1U << 2)

// CNTKCTL bits.
#define ARCH_TIMER_USR_PCT_ACCESS_EN (1U << 0)
#define ARCH_TIMER_USR_VCT_ACCESS_EN (1U << 1)
#define ARCH_TIMER_VIRT_EVT_EN (1U << 2)
#define ARCH_TIMER_EVT_TRIGGER_SHIFT 4
#define ARCH_TIMER_EVT_TRIGGER_MASK (0xFU << ARCH_TIMER_EVT_TRIGGER_SHIFT)
#define ARCH_TIMER_USR_VT_ACCESS_EN (1U << 8)
#define ARCH_TIMER_USR_PT_ACCESS_EN (1U << 9)
#define ARCH_TIMER_EVT_STREAM_FREQ 10000 // Hz
#define ARCH_TIMER_EVT_TRIGGER_MAX 15

enum arch_timer_reg {
    ARCH_TIMER_REG_CTRL,
    ARCH_TIMER_REG_CVAL,
};

enum arch_timer_access {
    ARCH_TIMER_PHYS_ACCESS,
    ARCH_TIMER_VIRT_ACCESS,
};

#ifndef __NORIX_HOST__
static inline void arch_timer_isb(void) { __asm__ __volatile__("isb" ::: "memory"); }

static __always_inline void arch_timer_reg_write_cp15(enum arch_timer_access access, enum arch_timer_reg reg, u64 val)
{
    if (access == ARCH_TIMER_PHYS_ACCESS) {
        if (reg == ARCH_TIMER_REG_CTRL)
            __asm__ __volatile__("mcr p15, 0, %0, c14, c2, 1" : : "r"((u32)val));
        else
            __asm__ __volatile__("mcrr p15, 2, %Q0, %R0, c14" : : "r"(val));
    } else {
        if (reg == ARCH_TIMER_REG_CTRL)
            __asm__ __volatile__("mcr p15, 0, %0, c14, c3, 1" : : "r"((u32)val));
        else
            __asm__ __volatile__("mcrr p15, 3, %Q0, %R0, c14" : : "r"(val));
    }
    arch_timer_isb();
}

static __always_inline u32 arch_timer_reg_read_ctrl_cp15(enum arch_timer_access access)
{
    u32 val;
    if (access == ARCH_TIMER_PHYS_ACCESS)
        __asm__ __volatile__("mrc p15, 0, %0, c14, c2, 1" : "=r"(val));
    else
        __asm__ __volatile__("mrc p15, 0, %0, c14, c3, 1" : "=r"(val));
    return val;
}

static inline u32 arch_timer_get_cntfrq(void)
{
    u32 val;
    __asm__ __volatile__("mrc p15, 0, %0, c14, c0, 0" : "=r"(val));
    return val;
}

static inline u64 __arch_counter_get_cntpct(void)
{
    u64 cval;
    arch_timer_isb();
    __asm__ __volatile__("mrrc p15, 0, %Q0, %R0, c14" : "=r"(cval));
    return cval;
}

static inline u64 __arch_counter_get_cntvct(void)
{
    u64 cval;
    arch_timer_isb();
    __asm__ __volatile__("mrrc p15, 1, %Q0, %R0, c14" : "=r"(cval));
    return cval;
}

static inline u32 arch_timer_get_cntkctl(void)
{
    u32 cntkctl;
    __asm__ __volatile__("mrc p15, 0, %0, c14, c1, 0" : "=r"(cntkctl));
    return cntkctl;
}

static inline void arch_timer_set_cntkctl(u32 cntkctl)
{
    __asm__ __volatile__("mcr p15, 0, %0, c14, c1, 0" : : "r"(cntkctl));
    arch_timer_isb();
}
#endif

// Driver interface.
extern u64 (*arch_timer_read_counter)(void);
u32 arch_timer_get_rate(void);
bool arch_timer_evtstrm_available(void);

// Pure computations of the driver, also checked on the host.
unsigned int arch_timer_counter_width(u32 rate);
int arch_timer_evtstream_divider(u32 rate);
