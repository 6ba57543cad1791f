#pragma once
// Anonymous memory's reverse map: anon_vmas and the chains that tie areas
// to them.
#include <norix/mm_types.h>
#include <norix/rwsem.h>
#include <norix/list.h>
#include <norix/rbtree_types.h>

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
void put_anon_vma(struct anon_vma *anon_vma);
static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }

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
