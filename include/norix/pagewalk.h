#pragma once
// The generic page-table walker: a caller describes what to do at each
// level with callbacks, and the walker visits the tables of a range in
// address order, areas and holes alike.
//
// The two-level tables are seen as a four-level tree with the upper three
// levels folded into one 2 MiB slot: the pgd, p4d, pud and pmd callbacks of
// a slot all receive the pointer to the slot's first hardware word.
#include <norix/mm_types.h>
#include <asm/pgtable.h>

struct mm_walk;
struct address_space;

// Set by a pud or pmd callback to steer the walk below it.
enum page_walk_action {
    ACTION_SUBTREE = 0,  // descend (the default before each callback)
    ACTION_CONTINUE = 1, // skip the entries below this one
    ACTION_AGAIN = 2,    // call again for the same entry
};

// The mmap_lock mode the caller holds; the walker takes no lock for it.
enum page_walk_lock {
    PGWALK_RDLOCK = 0,
    PGWALK_WRLOCK = 1,
    PGWALK_WRLOCK_VERIFY = 2,
};

// Every callback is optional and returns 0 to go on; any other value stops
// the walk and becomes its result.
struct mm_walk_ops {
    int (*pgd_entry)(pmdval_t *pgd, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*p4d_entry)(pmdval_t *p4d, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pud_entry)(pmdval_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pmd_entry)(pmdval_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
    // Once for every entry of a present table, present or not.
    int (*pte_entry)(pteval_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
    // A range without a table (depth 0) or without an area (depth -1).
    int (*pte_hole)(unsigned long addr, unsigned long next, int depth, struct mm_walk *walk);
    // No huge pages exist here: never called.
    int (*hugetlb_entry)(pteval_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         struct mm_walk *walk);
    // Per area: 0 walk it, 1 skip it, negative stop with that error.
    int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pre_vma)(unsigned long start, unsigned long end, struct mm_walk *walk);
    void (*post_vma)(struct mm_walk *walk);
    enum page_walk_lock walk_lock;
};

struct mm_walk {
    const struct mm_walk_ops *ops;
    struct mm_struct *mm;
    pmdval_t *pgd; // a table to walk instead of mm->pgd (walks without areas)
    struct vm_area_struct *vma; // null while a hole between areas is reported
    enum page_walk_action action;
    bool no_vma;
    void *private_;
};

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct mm_walk_ops *ops,
                    void *private_);
int walk_page_range_novma(struct mm_struct *mm, unsigned long start, unsigned long end,
                          const struct mm_walk_ops *ops, pmdval_t *pgd, void *private_);
int walk_page_range_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                        const struct mm_walk_ops *ops, void *private_);
int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_);
int walk_page_mapping(struct address_space *mapping, pgoff_t first_index, pgoff_t nr, const struct mm_walk_ops *ops,
                      void *private_);

// A first-level slot that maps a section where a table was expected:
// reported and cleared, so that walkers see it as empty.
void pmd_clear_bad(pmdval_t *pmd);
void pgd_clear_bad(pmdval_t *pgd);
