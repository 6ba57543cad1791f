#pragma once
// Abort decoding: the fault-status word, the two 32-row handler tables and
// the kernel-fault report.
#include <norix/types.h>

struct pt_regs;
struct mm_struct;

// Fault-status word bits as the handlers receive them.
#define FSR_LNX_PF (1u << 31) // set for prefetch aborts
#define FSR_CM (1u << 13)
#define FSR_WRITE (1u << 11)
#define FSR_FS4 (1u << 10)
#define FSR_FS3_0 15u

static inline unsigned int fsr_fs(unsigned int fsr) { return (fsr & FSR_FS3_0) | ((fsr & FSR_FS4) >> 6); }

// Signals and codes a fault row names. (the host's own where a host build has them).
#ifndef SIGTRAP
#define SIGTRAP 5
#endif
#ifndef SIGBUS
#define SIGBUS 7
#endif
#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGSEGV
#define SIGSEGV 11
#endif
#ifndef SEGV_MAPERR
#define SEGV_MAPERR 1
#endif
#ifndef SEGV_ACCERR
#define SEGV_ACCERR 2
#endif
#ifndef BUS_ADRALN
#define BUS_ADRALN 1
#endif
#ifndef BUS_ADRERR
#define BUS_ADRERR 2
#endif
#ifndef BUS_OBJERR
#define BUS_OBJERR 3
#endif
#ifndef TRAP_HWBKPT
#define TRAP_HWBKPT 4
#endif

typedef int (*fsr_fn_t)(unsigned long addr, unsigned int fsr, struct pt_regs *regs);

struct fsr_info {
    fsr_fn_t fn;
    int sig;
    int code;
    const char *name;
};

extern struct fsr_info fsr_info[32];
extern struct fsr_info ifsr_info[32];

extern "C" void do_DataAbort(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
extern "C" void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, struct pt_regs *regs);
void hook_fault_code(int nr, fsr_fn_t fn, int sig, int code, const char *name);
void hook_ifault_code(int nr, fsr_fn_t fn, int sig, int code, const char *name);

int do_bad(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
int do_sect_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
int do_translation_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
int do_page_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
void do_bad_area(unsigned long addr, unsigned int fsr, struct pt_regs *regs);
void show_pte(const char *lvl, struct mm_struct *mm, unsigned long addr);
int fixup_exception(struct pt_regs *regs);
void early_abt_enable(void);
int exceptions_init(void);

// Exception table: {instruction that may fault, address to resume at}.
struct exception_table_entry {
    unsigned long insn;
    unsigned long fixup;
};
const struct exception_table_entry *search_exception_tables(unsigned long addr);
