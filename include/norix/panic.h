#pragma once
// Panic, oops bracketing, warnings and the taint mask.
#include <norix/compiler.h>
#include <norix/taint.h>
#include <stdarg.h>

struct pt_regs;

#define PANIC_CPU_INVALID -1
extern int panic_cpu;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned long panic_print;
extern int pause_on_oops;
extern int sysctl_oops_all_cpu_backtrace;
extern bool crash_kexec_post_notifiers;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern unsigned int warn_limit;
extern int warn_count;
extern int oops_in_progress;
extern unsigned long tainted_mask;
extern struct atomic_notifier_head panic_notifier_list;
extern long (*panic_blink)(int state);

// panic_print bits.
#define PANIC_PRINT_TASK_INFO 0x00000001
#define PANIC_PRINT_MEM_INFO 0x00000002
#define PANIC_PRINT_TIMER_INFO 0x00000004
#define PANIC_PRINT_LOCK_INFO 0x00000008
#define PANIC_PRINT_FTRACE_INFO 0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020
#define PANIC_PRINT_ALL_CPU_BT 0x00000040

[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2) __cold;
void nmi_panic(struct pt_regs *regs, const char *msg);
void panic_smp_self_stop(void);
void nmi_panic_self_stop(struct pt_regs *regs);
void crash_smp_send_stop(void);

void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);


struct warn_args {
    const char *fmt;
    va_list args;
};
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, struct warn_args *args);
void check_panic_on_warn(const char *origin);

// Stack dumps and the debug switches of failure reports.
void dump_stack_lvl(const char *log_lvl);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
void dump_stack_set_arch_desc(const char *fmt, ...) __printf(1, 2);
extern char dump_stack_arch_desc_str[128];
void bust_spinlocks(int yes);
extern int debug_locks;
extern int debug_locks_silent;
int debug_locks_off(void);

// The current CPU number, complaining when the caller may be preempted
// (and so moved to another CPU) right after reading it.
unsigned int check_preemption_disabled(const char *what1, const char *what2);
unsigned int debug_smp_processor_id(void);
void __this_cpu_preempt_check(const char *op);
