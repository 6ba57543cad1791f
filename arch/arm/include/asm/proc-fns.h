#pragma once
// The processor operation table, chosen by MIDR at boot (setup_processor
// copies the matched row's table into `processor`).
#include <norix/types.h>

struct mm_struct;
struct pt_regs;

struct processor {
    void (*_data_abort)(unsigned long pc);
    unsigned long (*_prefetch_abort)(unsigned long lr);
    void (*_proc_init)(void);
    void (*check_bugs)(void);
    void (*_proc_fin)(void);
    void (*reset)(unsigned long addr, bool hvc);
    int (*_do_idle)(void);
    void (*dcache_clean_area)(void *addr, int size);
    void (*switch_mm)(phys_addr_t pgd_phys, struct mm_struct *mm);
    void (*set_pte_ext)(u32 *ptep, u32 pte, unsigned int ext);
    unsigned int suspend_size;
    void (*do_suspend)(void *);
    void (*do_resume)(void *);
};
static_assert(sizeof(struct processor) == 13 * 4 || sizeof(long) != 4);

struct cpu_user_fns {
    void (*cpu_clear_user_highpage)(struct page *page, unsigned long vaddr);
    void (*cpu_copy_user_highpage)(struct page *to, struct page *from, unsigned long vaddr, void *vma);
};

extern struct processor processor;
extern struct cpu_user_fns cpu_user;

#define cpu_proc_init processor._proc_init
#define cpu_proc_fin processor._proc_fin
#define cpu_reset processor.reset
#define cpu_do_idle processor._do_idle
#define cpu_dcache_clean_area processor.dcache_clean_area
#define cpu_do_switch_mm processor.switch_mm
