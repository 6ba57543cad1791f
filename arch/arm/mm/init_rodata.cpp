// Section permissions of the kernel image once start-up is over: text and
// read-only data become read-only, everything but text non-executable. The
// linker script puts each part on its own 1 MiB section, so one first-level
// word per MiB carries the permissions, in every address space's copy of
// the kernel half of the table.
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/sections.h>
#include <norix/stop_machine.h>
#include <norix/errno.h>
#include <asm/cpuarch.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/pgtable-hwdef.h>
#include <asm/tlbflush.h>

#define PMD_SECT_APX 0x8000

struct section_perm {
    const char *name;
    unsigned long start;
    unsigned long end;
    pmdval_t mask;
    pmdval_t prot;
    pmdval_t clear;
};

// Start-up code and data, the pre-text head and read-only data never run.
static struct section_perm nx_perms[] = {
    { "pre-text NX", 0, 0, ~(pmdval_t)PMD_SECT_XN, PMD_SECT_XN, 0 },
    { "init NX", 0, 0, ~(pmdval_t)PMD_SECT_XN, PMD_SECT_XN, 0 },
    { "rodata NX", 0, 0, ~(pmdval_t)PMD_SECT_XN, PMD_SECT_XN, 0 },
};

// Text and read-only data: privileged read-only (APX with AP write), or
// back to privileged read-write (AP write alone).
static struct section_perm ro_perms[] = {
    { "text/rodata RO", 0, 0, ~(pmdval_t)(PMD_SECT_APX | PMD_SECT_AP_WRITE), PMD_SECT_APX | PMD_SECT_AP_WRITE,
      PMD_SECT_AP_WRITE },
};

// The table ranges come from the linker's symbols, unknown to a constant
// initialiser.
static void fill_perm_ranges(void)
{
    nx_perms[0].start = PAGE_OFFSET;
    nx_perms[0].end = (unsigned long)_stext;
    nx_perms[1].start = (unsigned long)__init_begin;
    nx_perms[1].end = (unsigned long)_sdata;
    nx_perms[2].start = (unsigned long)__start_rodata;
    nx_perms[2].end = (unsigned long)__init_begin;
    ro_perms[0].start = (unsigned long)_stext;
    ro_perms[0].end = (unsigned long)__init_begin;
}

static bool has_execute_never(void)
{
    unsigned int sctlr;
    __asm__ __volatile__("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    // SCTLR.XP: the ARMv6 page-table format with its XN and APX bits.
    return cpu_architecture() >= CPU_ARCH_ARMv6 && (sctlr & (1u << 23));
}

static void section_update(unsigned long addr, pmdval_t mask, pmdval_t prot, struct mm_struct *mm)
{
    // One word per MiB: the half of the 2 MiB pair is chosen by bit 20.
    pmdval_t *pmd = &mm->pgd[addr >> SECTION_SHIFT];
    *pmd = (*pmd & mask) | prot;
    clean_pmd_entry(pmd);
    flush_tlb_kernel_range(addr, addr + SECTION_SIZE);
}

static void set_section_perms(const struct section_perm *perms, int n, bool set, struct mm_struct *mm)
{
    if (!has_execute_never())
        return;
    for (int i = 0; i < n; i++) {
        if (!IS_ALIGNED(perms[i].start, SECTION_SIZE) || !IS_ALIGNED(perms[i].end, SECTION_SIZE)) {
            pr_err("BUG: %s section %lx-%lx not aligned to %lx\n", perms[i].name, perms[i].start, perms[i].end,
                   (unsigned long)SECTION_SIZE);
            continue;
        }
        for (unsigned long addr = perms[i].start; addr < perms[i].end; addr += SECTION_SIZE)
            section_update(addr, perms[i].mask, set ? perms[i].prot : perms[i].clear, mm);
    }
}

// Every address space holds its own copy of the kernel's first-level
// words: each user process's, the running one's and the kernel's own.
static void update_sections_early(const struct section_perm perms[], int n)
{
    struct task_struct *t, *s;

    for_each_process(t) {
        if (t->flags & PF_KTHREAD)
            continue;
        for_each_thread(t, s) {
            if (s->mm)
                set_section_perms(perms, n, true, s->mm);
        }
    }
    // The stopper thread may have borrowed no address space yet.
    if (current->active_mm && current->active_mm != &init_mm)
        set_section_perms(perms, n, true, current->active_mm);
    set_section_perms(perms, n, true, &init_mm);
}

static int __mark_rodata_ro(void *unused)
{
    update_sections_early(ro_perms, ARRAY_SIZE(ro_perms));
    return 0;
}

static int __fix_kernmem_perms(void *unused)
{
    update_sections_early(nx_perms, ARRAY_SIZE(nx_perms));
    return 0;
}

// Before start-up memory goes: nothing outside the text runs any more.
void fix_kernmem_perms(void)
{
    fill_perm_ranges();
    stop_machine(__fix_kernmem_perms, nullptr, nullptr);
}

// Read after start-up memory is gone.
static bool rodata_selftest_enabled;

static int __init early_rodata_selftest(char *arg)
{
    rodata_selftest_enabled = true;
    return 0;
}
early_param("rodata_selftest", early_rodata_selftest);

static void rodata_selftest(void);

void mark_rodata_ro(void)
{
    fill_perm_ranges();
    stop_machine(__mark_rodata_ro, nullptr, nullptr);
    if (rodata_selftest_enabled)
        rodata_selftest();
}

/* Self-check: a write to read-only data or text must fault, and the fault
   end at the exception-table fix-up with the value unchanged. */

static const unsigned int rodata_probe = 0x600dc0de;
static unsigned int data_probe = 0x600dc0de;

// One word stored through an instruction with a fix-up: 0 or -EFAULT.
static long put_kernel_word_nofault(unsigned int *dst, unsigned int val)
{
    long err = 0;
    asm volatile("1:  str     %1, [%2]\n"
                 "2:\n"
                 "    .pushsection .text.fixup, \"ax\"\n"
                 "    .align  2\n"
                 "3:  mov     %0, %3\n"
                 "    b       2b\n"
                 "    .popsection\n"
                 "    .pushsection __ex_table, \"a\"\n"
                 "    .align  3\n"
                 "    .long   1b, 3b\n"
                 "    .popsection\n"
                 : "+r"(err)
                 : "r"(val), "r"(dst), "i"(-EFAULT)
                 : "memory");
    return err;
}

static void rodata_selftest(void)
{
    int failures = 0;
    auto *ro = const_cast<unsigned int *>(&rodata_probe);
    // The compiler must not assume the constant's value below.
    __asm__ __volatile__("" : "+r"(ro));
    // The probe must really sit in the protected range, or the check says
    // nothing.
    if ((unsigned long)ro < (unsigned long)__start_rodata || (unsigned long)ro >= (unsigned long)__end_rodata) {
        pr_err("rodata selftest: probe at %px lies outside read-only data\n", ro);
        failures++;
    }
    if (put_kernel_word_nofault(ro, 0xbad) != -EFAULT || READ_ONCE(*ro) != 0x600dc0de) {
        pr_err("rodata selftest: a write to read-only data went through\n");
        failures++;
    }
    auto *text = reinterpret_cast<unsigned int *>(&put_kernel_word_nofault);
    unsigned int insn = READ_ONCE(*text);
    if (put_kernel_word_nofault(text, insn) != -EFAULT) {
        pr_err("rodata selftest: a write to kernel text went through\n");
        failures++;
    }
    if (put_kernel_word_nofault(&data_probe, 0x5eed) != 0 || READ_ONCE(data_probe) != 0x5eed) {
        pr_err("rodata selftest: a write to data faulted\n");
        failures++;
    }
    if (failures)
        pr_err("rodata selftest: %d failures\n", failures);
    else
        pr_info("rodata selftest: passed\n");
}
