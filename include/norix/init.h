#pragma once
// Start-up registration: initcall levels and command-line option handlers.
// Each registration is a table entry placed in its own section; the linker
// script gathers the sections in level order.
#include <norix/compiler.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#ifdef __NORIX_HOST__
#define __define_initcall(fn, id) static_assert(sizeof(&fn) > 0, "")
#else
#define __define_initcall(fn, id) \
    static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn
#endif

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define __initcall(fn) device_initcall(fn)
#define console_initcall(fn) __define_initcall(fn, con)

// Command-line options registered with __setup or early_param.
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};

#ifdef __NORIX_HOST__
#define __setup_param(str, unique_id, fn, early)                                   \
    static const struct obs_kernel_param __setup_##unique_id __used                 \
        __section("norix_setup") __aligned(sizeof(long)) = { str, fn, early }
#else
#define __setup_param(str, unique_id, fn, early)                                   \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;     \
    static const struct obs_kernel_param __setup_##unique_id __used                 \
        __section(".init.setup") __aligned(sizeof(long)) = { __setup_str_##unique_id, fn, early }
#endif

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// The option table's bounds, defined by the linker.
#ifdef __NORIX_HOST__
extern "C" const struct obs_kernel_param __start_norix_setup[] __weak, __stop_norix_setup[] __weak;
#define __setup_start __start_norix_setup
#define __setup_end __stop_norix_setup
#else
extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];
#endif

// The command line the boot loader passed, at most 1023 characters.
#ifndef COMMAND_LINE_SIZE
#define COMMAND_LINE_SIZE 1024
#endif
extern char boot_command_line[];
// Exact copy of boot_command_line kept for the whole run (/proc/cmdline).
extern char *saved_command_line;
extern unsigned int saved_command_line_len;

void parse_early_param(void);
void parse_early_options(char *cmdline);

// Start-up and shutdown progress, read by code that must tell booting from
// normal running.
enum system_states {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_FREEING_INITMEM = 2,
    SYSTEM_RUNNING = 3,
    SYSTEM_HALT = 4,
    SYSTEM_POWER_OFF = 5,
    SYSTEM_RESTART = 6,
    SYSTEM_SUSPEND = 7,
};
extern enum system_states system_state;
// True while start_kernel runs with interrupts masked, before it first
// enables them.
extern bool early_boot_irqs_disabled;

extern bool rodata_enabled;
extern int reset_devices;

// Start-up hooks an architecture may give bodies; empty by default.
void trap_init(void);
void poking_init(void);
void pgtable_cache_init(void);
// The architecture's end of start-up: start-up memory goes back to the page
// allocator, text and read-only data become read-only.
void free_initmem(void);
void mark_rodata_ro(void);

// Runs one initcall with the start-up checks; -EPERM when blacklisted.
int do_one_initcall(initcall_t fn);
// "initcall_debug": time every initcall.
extern bool initcall_debug;
