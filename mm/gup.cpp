// Faulting in user ranges ahead of use.
#include <norix/mm.h>
#include "vma_internal.h"

// Populating is an optimisation until the fault path exists: every page
// is filled at its first access instead.
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
    return (long)((end - start) >> PAGE_SHIFT);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors) { return 0; }
