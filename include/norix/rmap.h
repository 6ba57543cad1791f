#pragma once
// Anonymous memory's reverse map: anon_vmas and the chains that tie areas
// to them.
#include <norix/mm_types.h>
#include <norix/rwsem.h>
#include <norix/list.h>
#include <norix/rbtree_types.h>
#include <norix/spinlock_types.h>
#include <asm/pgtable.h>

// A group of anonymous pages that may be mapped by several related areas
// (a process and its forked children). The root's rwsem locks the family.
struct anon_vma {
    struct anon_vma *root;
    struct rw_semaphore rwsem;
    atomic_t refcount;
    unsigned long num_children;    // anon_vmas whose parent this is, plus chains in it
    unsigned long num_active_vmas; // areas that file new pages under this one
    struct anon_vma *parent;
    struct rb_root_cached rb_root; // interval tree of anon_vma_chains by page offset
};

// One link between an area and an anon_vma it may see pages of.
struct anon_vma_chain {
    struct vm_area_struct *vma;
    struct anon_vma *anon_vma;
    struct list_head same_vma; // on vma->anon_vma_chain
    struct rb_node rb;         // in anon_vma->rb_root
    unsigned long rb_subtree_last;
};

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

void anon_vma_init(void);
int anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
// Frees an anon_vma whose last reference went, and its root with it when
// that held the root's last reference.
void __put_anon_vma(struct anon_vma *anon_vma);
static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }
static inline void put_anon_vma(struct anon_vma *anon_vma)
{
    if (atomic_dec_and_test(&anon_vma->refcount))
        __put_anon_vma(anon_vma);
}

// Interval trees of areas (a file's i_mmap) and of anon_vma chains, keyed
// by page-offset range.
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root_cached *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
                                                   unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
                                                  unsigned long last);
#define vma_interval_tree_foreach(vma, root, start, last)                                    \
    for (vma = vma_interval_tree_iter_first(root, start, last); vma;                          \
         vma = vma_interval_tree_iter_next(vma, start, last))

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
                                                        unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
                                                       unsigned long last);
#define anon_vma_interval_tree_foreach(avc, root, start, last)                               \
    for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;                     \
         avc = anon_vma_interval_tree_iter_next(avc, start, last))

// Page-table mappings of a folio's page.
static inline void folio_dup_rmap_pte(struct folio *folio, struct page *page) { atomic_inc(&page->_mapcount); }
void folio_remove_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma);
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address);
void folio_add_file_rmap_range(struct folio *folio, struct page *page, unsigned int nr, struct vm_area_struct *vma,
                               bool compound);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma);
typedef int rmap_t;
#define RMAP_NONE 0
#define RMAP_EXCLUSIVE 1 // the new mapping is the page's only one
// An anonymous page mapped once more (swap-in, swapoff).
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, rmap_t flags);
void page_add_file_rmap(struct page *page, struct vm_area_struct *vma, bool compound);
// The mappings of all of a folio's pages.
int folio_total_mapcount(struct folio *folio);
// Whether the page is mapped in the area (0 or 1).
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
// Write-protect and clean the entries of raw frames in one shared area;
// the number cleaned.
int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, pgoff_t pgoff, struct vm_area_struct *vma);

// The search for the entries that map a folio inside one area: called
// repeatedly, each true result with pte mapped and ptl held.
#define PVMW_SYNC 0x1u      // look at every entry under the table's lock
#define PVMW_MIGRATION 0x2u // look for migration entries instead
struct page_vma_mapped_walk {
    unsigned long pfn;
    unsigned long nr_pages;
    pgoff_t pgoff;
    struct vm_area_struct *vma;
    unsigned long address;
    pmdval_t *pmd;
    pteval_t *pte;
    spinlock_t *ptl;
    unsigned int flags;
};
bool page_vma_mapped_walk(struct page_vma_mapped_walk *pvmw);
void page_vma_mapped_walk_done(struct page_vma_mapped_walk *pvmw);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pteval_t *ptep);

// One walk over every area that may map a folio.
struct rmap_walk_control {
    void *arg;
    bool try_lock;  // give up rather than sleep on the anon_vma or i_mmap lock
    bool contended; // out: gave up for that reason
    bool (*rmap_one)(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg);
    int (*done)(struct folio *folio);
    struct anon_vma *(*anon_lock)(struct folio *folio, struct rmap_walk_control *rwc);
    bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};
void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc);
void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc);
int folio_not_mapped(struct folio *folio);
struct anon_vma *folio_get_anon_vma(struct folio *folio);
struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
pmdval_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);

enum ttu_flags {
    TTU_SPLIT_HUGE_PMD = 0x4,
    TTU_IGNORE_MLOCK = 0x8,
    TTU_SYNC = 0x10,
    TTU_HWPOISON = 0x20,
    TTU_BATCH_FLUSH = 0x40,
    TTU_RMAP_LOCKED = 0x80,
};
struct mem_cgroup;
// Areas with a recent reference (-1: a lock was contended); *vm_flags
// collects their flags.
int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
// Write-protect and clean every shared entry of a locked folio; the number
// cleaned.
int folio_mkclean(struct folio *folio);
void try_to_unmap(struct folio *folio, enum ttu_flags flags);
// Replace every entry of the folio with a migration entry.
void try_to_migrate(struct folio *folio, enum ttu_flags flags);
