#pragma once
// Undefined-instruction hooks, the oops report and the diagnostic helpers
// of the exception handlers.
#include <norix/list.h>
#include <norix/types.h>

struct pt_regs;
struct task_struct;

struct undef_hook {
    struct list_head node;
    u32 instr_mask;
    u32 instr_val;
    u32 cpsr_mask;
    u32 cpsr_val;
    // Returns 0 when it handled the instruction.
    int (*fn)(struct pt_regs *regs, unsigned int instr);
};

void register_undef_hook(struct undef_hook *hook);
void unregister_undef_hook(struct undef_hook *hook);

// The kernel's BUG instruction: permanently undefined in ARM state.
#define BUG_INSTR_VALUE 0xe7f001f2u

// Invalid-mode reason codes passed to bad_mode.
#define BAD_PREFETCH 0
#define BAD_DATA 1
#define BAD_ADDREXCPTN 2
#define BAD_IRQ 3
#define BAD_UNDEFINSTR 4

extern "C" {
void do_undefinstr(struct pt_regs *regs);
[[noreturn]] void bad_mode(struct pt_regs *regs, int reason);
void handle_fiq_as_nmi(struct pt_regs *regs);
[[noreturn]] void handle_bad_stack(struct pt_regs *regs);
void __div0(void);
}

void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap);
void die(const char *str, struct pt_regs *regs, int err);
bool is_valid_bugaddr(unsigned long pc);
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);
void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl);
void dump_mem(const char *lvl, const char *str, unsigned long bottom, unsigned long top);
void __readwrite_bug(const char *fn);
void __pte_error(const char *file, int line, unsigned long long val);
void __pmd_error(const char *file, int line, unsigned long long val);
void __pgd_error(const char *file, int line, unsigned long long val);

// The register dump of an oops (the exception entry code provides it).
void __show_regs(struct pt_regs *regs);
void __show_regs_alloc_free(struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
