#pragma once
// Compiler attributes and access helpers shared by every kernel source.
#include <norix/types.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#ifndef __packed
#define __packed __attribute__((packed))
#endif
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#ifndef __weak
#define __weak __attribute__((weak))
#endif
#define __cold __attribute__((cold))
#ifndef __pure
#define __pure __attribute__((pure))
#endif
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __must_check __attribute__((warn_unused_result))
#define __malloc __attribute__((malloc))
#define __nonstring
#define fallthrough [[fallthrough]]
#define notrace __attribute__((no_instrument_function))

// Start-up code and data live in sections the kernel frees once booted.
// The host build has no such sections.
#ifdef __NORIX_HOST__
#define __init
#define __initdata
#define __initconst
#define __exit
#define __ro_after_init
#define __read_mostly
#else
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text") __cold
#define __ro_after_init __section(".data..ro_after_init")
#define __read_mostly __section(".data..read_mostly")
#endif

#define barrier() __asm__ __volatile__("" ::: "memory")

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
#define ___PASTE(a, b) a##b
#define __PASTE(a, b) ___PASTE(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)
#define BUILD_BUG_ON_MSG(cond, msg) static_assert(!(cond), msg)

// Single, untorn accesses the compiler may not merge, split or re-read.
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val)                                \
    do {                                                  \
        *(volatile __typeof__(x) *)&(x) = (val);          \
    } while (0)

#define OPTIMIZER_HIDE_VAR(var) __asm__("" : "=r"(var) : "0"(var))
#define __is_constexpr(x) __builtin_constant_p(x)
#define is_signed_type(type) (((type)(-1)) < (type)1)
#define __same_type(a, b) __builtin_types_compatible_p(__typeof__(a), __typeof__(b))
