#pragma once
// BUG and WARN: a WARN reports a recoverable inconsistency with a stack dump
// and taints the kernel; a BUG is fatal for the running task.
//
// In the image BUG() executes the permanently undefined instruction
// 0xe7f001f2 and records its address, file and line in __bug_table; the
// undefined-instruction handler finds the site there (report_bug) and ends
// in the oops path. The compiled-in warnings call warn_slowpath_fmt
// directly, so every table entry is a BUG site.
#include <norix/compiler.h>
#include <norix/taint.h>

struct pt_regs;

// One BUG or WARN site; the layout is a fixed format (modules carry tables
// of their own).
struct bug_entry {
    unsigned int bug_addr;  // the trapping instruction
    const char *file;
    unsigned short line;
    unsigned short flags;
};

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0,
    BUG_TRAP_TYPE_WARN = 1,
    BUG_TRAP_TYPE_BUG = 2,
};

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once(void);

void warn_slowpath_fmt(const char *file, int line, unsigned taint, const char *fmt, ...) __printf(4, 5) __cold;

#if defined(__NORIX_HOST__) || defined(__ASSEMBLY__)
[[noreturn]] void __bug(const char *file, int line) __cold;
#define BUG() __bug(__FILE__, __LINE__)
#else
#define __BUG_STRINGIFY(x) #x
#define __BUG_LINE(x) __BUG_STRINGIFY(x)
#define BUG()                                                                         \
    do {                                                                              \
        __asm__ __volatile__("1:\t.inst 0xe7f001f2\n"                                 \
                             "\t.pushsection .rodata.str1.1, \"aMS\", %progbits, 1\n" \
                             "2:\t.asciz \"" __FILE__ "\"\n"                          \
                             "\t.popsection\n"                                        \
                             "\t.pushsection __bug_table, \"a\"\n"                    \
                             "\t.align 2\n"                                           \
                             "\t.word 1b, 2b\n"                                       \
                             "\t.short " __BUG_LINE(__LINE__) ", 0\n"                 \
                             "\t.popsection\n");                                      \
        __builtin_unreachable();                                                      \
    } while (0)
#endif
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
