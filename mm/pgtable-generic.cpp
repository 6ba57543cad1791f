// Reports of first-level slots that hold something the generic code cannot
// walk. With the upper levels folded into the first-level slot, only the
// pmd view can ever be judged bad.
#include <norix/pagewalk.h>
#include <norix/printk.h>
#include <asm/pgtable.h>

// Where the reports say they come from, as the messages have always read.
static const char pgtable_source[] = "mm/pgtable-generic.cpp";

void pgd_clear_bad(pmdval_t *pgd)
{
    pr_err("%s:%d: bad pgd %08llx.\n", pgtable_source, 27, (unsigned long long)pgd[0]);
    pgd[0] = 0;
    pgd[1] = 0;
    clean_pmd_entry(pgd);
}

void pmd_clear_bad(pmdval_t *pmd)
{
    pr_err("%s:%d: bad pmd %08llx.\n", pgtable_source, 54, (unsigned long long)pmd[0]);
    pmd[0] = 0;
    pmd[1] = 0;
    clean_pmd_entry(pmd);
}
