#pragma once
// BUG and WARN: a WARN reports a recoverable inconsistency with a stack dump
// and taints the kernel; a BUG is fatal for the running task.
#include <norix/compiler.h>

#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_WARN 9
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

void add_taint(unsigned flag, int lockdep_ok);

void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...) __printf(4, 5) __cold;
[[noreturn]] void __bug(const char *file, int line) __cold;

#define BUG() __bug(__FILE__, __LINE__)
#define BUG_ON(cond)                \
    do {                            \
        if (unlikely(cond))         \
            BUG();                  \
    } while (0)

#define __WARN_printf(taint, fmt, ...) warn_slowpath_fmt(__FILE__, __LINE__, taint, fmt, ##__VA_ARGS__)

#define WARN(cond, fmt, ...)                                      \
    ({                                                            \
        bool __ret_warn_on = !!(cond);                            \
        if (unlikely(__ret_warn_on))                              \
            __WARN_printf(TAINT_WARN, fmt, ##__VA_ARGS__);        \
        unlikely(__ret_warn_on);                                  \
    })
#define WARN_ON(cond)                                             \
    ({                                                            \
        bool __ret_warn_on = !!(cond);                            \
        if (unlikely(__ret_warn_on))                              \
            warn_slowpath_fmt(__FILE__, __LINE__, TAINT_WARN, nullptr); \
        unlikely(__ret_warn_on);                                  \
    })
#define WARN_ONCE(cond, fmt, ...)                                 \
    ({                                                            \
        static bool __warned;                                     \
        bool __ret_warn_once = !!(cond);                          \
        if (unlikely(__ret_warn_once && !__warned)) {             \
            __warned = true;                                      \
            __WARN_printf(TAINT_WARN, fmt, ##__VA_ARGS__);        \
        }                                                         \
        unlikely(__ret_warn_once);                                \
    })
#define WARN_ON_ONCE(cond)                                        \
    ({                                                            \
        static bool __warned;                                     \
        bool __ret_warn_once = !!(cond);                          \
        if (unlikely(__ret_warn_once && !__warned)) {             \
            __warned = true;                                      \
            warn_slowpath_fmt(__FILE__, __LINE__, TAINT_WARN, nullptr); \
        }                                                         \
        unlikely(__ret_warn_once);                                \
    })
