#pragma once
// User-memory access on ARM: the user domain of the DACR is closed while
// the kernel runs and opened around each primitive; every user load and
// store in the primitives has an exception-table fix-up.
#include <norix/types.h>
#include <asm/memory.h>

// DACR field of domain 1 (user mappings): bits 2 and 3.
#define DACR_USER_DOMAIN_MASK (3u << 2)
#define DACR_USER_DOMAIN_CLIENT (1u << 2)

static inline unsigned int get_domain(void)
{
    unsigned int dacr;
    __asm__ volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(dacr));
    return dacr;
}

static inline void set_domain(unsigned int dacr)
{
    __asm__ volatile("mcr p15, 0, %0, c3, c0, 0\n\tisb" : : "r"(dacr) : "memory");
}

static inline unsigned int uaccess_save_and_enable(void)
{
    unsigned int old = get_domain();
    set_domain((old & ~DACR_USER_DOMAIN_MASK) | DACR_USER_DOMAIN_CLIENT);
    return old;
}

static inline void uaccess_restore(unsigned int flags) { set_domain(flags); }

extern "C" {
unsigned long arm_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long arm_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long arm_clear_user(void *addr, unsigned long n);
}

// The single-value primitives take the address in r0 and the highest user
// address in r1, and pass the value in r2 (and r3).
#define UACCESS_LIMIT (TASK_SIZE - 1)

#define __arm_get_user_x(fn, ptr, val_lo, val_hi, err)                                         \
    do {                                                                                       \
        register unsigned long __r0 __asm__("r0") = (unsigned long)(ptr);                     \
        register unsigned long __r1 __asm__("r1") = UACCESS_LIMIT;                            \
        register unsigned long __r2 __asm__("r2");                                            \
        register unsigned long __r3 __asm__("r3");                                            \
        __asm__ volatile("bl " #fn : "+r"(__r0), "=r"(__r2), "=r"(__r3) : "r"(__r1)            \
                         : "ip", "lr", "cc", "memory");                                        \
        (err) = (int)__r0;                                                                     \
        (val_lo) = __r2;                                                                       \
        (val_hi) = __r3;                                                                       \
    } while (0)

#define __arm_put_user_x(fn, ptr, val_lo, val_hi, err)                                         \
    do {                                                                                       \
        register unsigned long __r0 __asm__("r0") = (unsigned long)(ptr);                     \
        register unsigned long __r1 __asm__("r1") = UACCESS_LIMIT;                            \
        register unsigned long __r2 __asm__("r2") = (val_lo);                                 \
        register unsigned long __r3 __asm__("r3") = (val_hi);                                 \
        __asm__ volatile("bl " #fn : "+r"(__r0) : "r"(__r1), "r"(__r2), "r"(__r3)              \
                         : "ip", "lr", "cc", "memory");                                        \
        (err) = (int)__r0;                                                                     \
    } while (0)

// Read one value of the pointed-to type; 0 or -EFAULT, and x is zero after
// a failure.
template <typename T, typename P> static inline int arm_get_user(T &x, const P *ptr)
{
    static_assert(sizeof(P) == 1 || sizeof(P) == 2 || sizeof(P) == 4 || sizeof(P) == 8);
    unsigned long lo, hi;
    int err;
    unsigned int ua = uaccess_save_and_enable();
    if constexpr (sizeof(P) == 1)
        __arm_get_user_x(__get_user_1, ptr, lo, hi, err);
    else if constexpr (sizeof(P) == 2)
        __arm_get_user_x(__get_user_2, ptr, lo, hi, err);
    else if constexpr (sizeof(P) == 4)
        __arm_get_user_x(__get_user_4, ptr, lo, hi, err);
    else
        __arm_get_user_x(__get_user_8, ptr, lo, hi, err);
    uaccess_restore(ua);
    if constexpr (sizeof(P) == 8) {
        u64 v = ((u64)hi << 32) | lo;
        P pv;
        __builtin_memcpy(&pv, &v, 8);
        x = (T)pv;
    } else if constexpr (sizeof(P) == 4) {
        u32 v = (u32)lo;
        P pv;
        __builtin_memcpy(&pv, &v, 4);
        x = (T)pv;
    } else {
        x = (T)(P)lo;
    }
    return err;
}

template <typename T, typename P> static inline int arm_put_user(T x, P *ptr)
{
    static_assert(sizeof(P) == 1 || sizeof(P) == 2 || sizeof(P) == 4 || sizeof(P) == 8);
    P pv = (P)x;
    unsigned long lo = 0, hi = 0;
    int err;
    if constexpr (sizeof(P) == 8) {
        u64 v;
        __builtin_memcpy(&v, &pv, 8);
        lo = (u32)v;
        hi = (u32)(v >> 32);
    } else if constexpr (sizeof(P) == 4) {
        u32 v;
        __builtin_memcpy(&v, &pv, 4);
        lo = v;
    } else {
        lo = (unsigned long)pv;
    }
    unsigned int ua = uaccess_save_and_enable();
    if constexpr (sizeof(P) == 1)
        __arm_put_user_x(__put_user_1, ptr, lo, hi, err);
    else if constexpr (sizeof(P) == 2)
        __arm_put_user_x(__put_user_2, ptr, lo, hi, err);
    else if constexpr (sizeof(P) == 4)
        __arm_put_user_x(__put_user_4, ptr, lo, hi, err);
    else
        __arm_put_user_x(__put_user_8, ptr, lo, hi, err);
    uaccess_restore(ua);
    return err;
}
