// anon_vmas and their chains: which areas may map a given anonymous page.
// A forked child's area links to every anon_vma of the parent's area and
// to one of its own, so a page created before the fork is found in both.
#include <norix/mm.h>
#include <norix/rmap.h>
#include <norix/swap.h>
#include <norix/vmstat.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <norix/bug.h>
#include "memory_internal.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

// Runs once per slab object: an anon_vma's rwsem and empty tree outlive
// its frees, so a reader that reached it under RCU after it was freed
// still finds a valid lock.
static void anon_vma_ctor(void *data)
{
    auto *anon_vma = (struct anon_vma *)data;
    init_rwsem(&anon_vma->rwsem);
    atomic_set(&anon_vma->refcount, 0);
    anon_vma->rb_root = RB_ROOT_CACHED;
}

static struct anon_vma *anon_vma_alloc(void)
{
    auto *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
    if (!anon_vma)
        return nullptr;
    atomic_set(&anon_vma->refcount, 1);
    anon_vma->num_children = 0;
    anon_vma->num_active_vmas = 0;
    anon_vma->parent = anon_vma;
    anon_vma->root = anon_vma;
    return anon_vma;
}

static void anon_vma_free(struct anon_vma *anon_vma)
{
    WARN_ON_ONCE(atomic_read(&anon_vma->refcount));
    // folio_lock_anon_vma_read may hold the root's lock without a
    // reference, having found it under RCU: wait for it to finish before
    // the memory goes back to the cache.
    if (rwsem_is_locked(&anon_vma->root->rwsem)) {
        anon_vma_lock_write(anon_vma);
        anon_vma_unlock_write(anon_vma);
    }
    kmem_cache_free(anon_vma_cachep, anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
    return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
    avc->vma = vma;
    avc->anon_vma = anon_vma;
    list_add(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    anon_vma_free(anon_vma);
    // A child holds a reference on its root until it goes.
    if (root != anon_vma && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

// Give vma an anon_vma before its first anonymous page: a compatible
// neighbour's if one can be shared, else a new one.
int anon_vma_prepare(struct vm_area_struct *vma)
{
    if (likely(vma->anon_vma))
        return 0;

    struct mm_struct *mm = vma->vm_mm;
    struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;

    struct anon_vma *allocated = nullptr;
    struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
    if (!anon_vma) {
        anon_vma = anon_vma_alloc();
        if (!anon_vma) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        anon_vma->num_children++; // self-parent link for new root
        allocated = anon_vma;
    }

    anon_vma_lock_write(anon_vma);
    spin_lock(&mm->page_table_lock);
    if (likely(!vma->anon_vma)) {
        vma->anon_vma = anon_vma;
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma->num_active_vmas++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(anon_vma);

    if (unlikely(allocated))
        put_anon_vma(allocated);
    if (unlikely(avc))
        anon_vma_chain_free(avc);
    return 0;
}

// Lock the root of each anon_vma in turn, switching when the root changes.
static struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
    struct anon_vma *new_root = anon_vma->root;
    if (new_root != root) {
        if (WARN_ON_ONCE(root))
            up_write(&root->rwsem);
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

static void unlock_anon_vma_root(struct anon_vma *root)
{
    if (root)
        up_write(&root->rwsem);
}

// Link dst to every anon_vma src is linked to. dst may reuse one of them
// as its own anon_vma when nobody else files pages under it any more.
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
    struct anon_vma *root = nullptr;
    struct anon_vma_chain *pavc;

    list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (unlikely(!avc)) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL);
            if (!avc)
                goto enomem_failure;
        }
        struct anon_vma *anon_vma = pavc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_chain_link(dst, avc, anon_vma);

        if (!dst->anon_vma && src->anon_vma && anon_vma->num_children < 2 && anon_vma->num_active_vmas == 0)
            dst->anon_vma = anon_vma;
    }
    if (dst->anon_vma)
        dst->anon_vma->num_active_vmas++;
    unlock_anon_vma_root(root);
    return 0;

enomem_failure:
    // dst->anon_vma is dropped here so that unlink_anon_vmas does not
    // count it as active.
    dst->anon_vma = nullptr;
    unlink_anon_vmas(dst);
    return -ENOMEM;
}

// The fork step for one area: link the child's copy to the parent's
// anon_vmas and give it one of its own, a child of the parent's.
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;

    vma->anon_vma = nullptr;
    int error = anon_vma_clone(vma, pvma);
    if (error)
        return error;
    if (vma->anon_vma)
        return 0; // an existing anon_vma was reused

    struct anon_vma *anon_vma = anon_vma_alloc();
    if (!anon_vma)
        goto out_error;
    anon_vma->num_active_vmas++;
    {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
        if (!avc) {
            put_anon_vma(anon_vma);
            goto out_error;
        }
        anon_vma->root = pvma->anon_vma->root;
        anon_vma->parent = pvma->anon_vma;
        // The root lives while any anon_vma of its family does.
        get_anon_vma(anon_vma->root);
        vma->anon_vma = anon_vma;
        anon_vma_lock_write(anon_vma);
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma->parent->num_children++;
        anon_vma_unlock_write(anon_vma);
    }
    return 0;

out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc, *next;
    struct anon_vma *root = nullptr;

    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
        struct anon_vma *anon_vma = avc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
        // Leave empty anon_vmas on the list: they are freed below, outside
        // the root lock.
        if (!anon_vma->rb_root.rb_root.rb_node) {
            anon_vma->parent->num_children--;
            continue;
        }
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
    if (vma->anon_vma) {
        vma->anon_vma->num_active_vmas--;
        // The area is going; it no longer names an anon_vma.
        vma->anon_vma = nullptr;
    }
    unlock_anon_vma_root(root);

    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
        struct anon_vma *anon_vma = avc->anon_vma;
        WARN_ON(anon_vma->num_children);
        WARN_ON(anon_vma->num_active_vmas);
        put_anon_vma(anon_vma);
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
}

void __init anon_vma_init(void)
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
    anon_vma_chain_cachep =
        kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// Pages with at least one mapping, anonymous or of files. Mappings change
// under the page-table lock, so the CPU cannot change under the update.
static inline void rmap_stat(struct folio *folio, enum node_stat_item item, long nr)
{
    __mod_node_page_state(page_pgdat(&folio->page), item, nr);
}

void folio_remove_rmap_pte(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
    // The mapping field stays: a racing add may already have set it, and
    // it is cleared when the page is freed.
    if (atomic_add_negative(-1, &page->_mapcount)) {
        if (folio_test_anon(folio)) {
            ClearPageAnonExclusive(page);
            rmap_stat(folio, NR_ANON_MAPPED, -1);
        } else {
            rmap_stat(folio, NR_FILE_MAPPED, -1);
        }
    }
    if (unlikely(vma->vm_flags & VM_LOCKED) && !folio_test_large(folio))
        munlock_folio(folio);
}

// A folio mapped for the first time as anonymous memory of this area.
static void __page_set_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
                                 bool exclusive)
{
    if (folio_test_anon(folio))
        return;
    // Shared pages are filed under the root, which every forked anon_vma
    // can find; an exclusive one under the area's own.
    struct anon_vma *anon_vma = exclusive ? vma->anon_vma : vma->anon_vma->root;
    WRITE_ONCE(folio->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
    folio->index = linear_page_index(vma, address);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, rmap_t flags)
{
    struct folio *folio = page_folio(page);
    if (atomic_inc_and_test(&page->_mapcount)) {
        rmap_stat(folio, NR_ANON_MAPPED, 1);
        __page_set_anon_rmap(folio, vma, address, flags & RMAP_EXCLUSIVE);
    }
    if (flags & RMAP_EXCLUSIVE)
        SetPageAnonExclusive(page);
    mlock_vma_folio(folio, vma);
}

int folio_total_mapcount(struct folio *folio)
{
    int mapcount = 0;
    for (long i = 0; i < folio_nr_pages(folio); i++)
        mapcount += atomic_read(&folio_page(folio, i)->_mapcount) + 1;
    return mapcount;
}

// A new anonymous folio enters this area's anon_vma, exclusive to it.
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address)
{
    struct anon_vma *anon_vma = vma->anon_vma;
    BUG_ON(!anon_vma);
    __SetPageSwapBacked(&folio->page);
    // The low bit marks the mapping word as an anon_vma.
    WRITE_ONCE(folio->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
    folio->index = linear_page_index(vma, address);
    atomic_set(&folio->page._mapcount, 0);
    SetPageAnonExclusive(&folio->page);
    rmap_stat(folio, NR_ANON_MAPPED, 1);
}

void folio_add_file_rmap_range(struct folio *folio, struct page *page, unsigned int nr,
                               struct vm_area_struct *vma, bool compound)
{
    long first = 0;
    for (unsigned int i = 0; i < nr; i++)
        first += atomic_inc_and_test(&page[i]._mapcount);
    if (first)
        rmap_stat(folio, NR_FILE_MAPPED, first);
    mlock_vma_folio(folio, vma);
}

void page_add_file_rmap(struct page *page, struct vm_area_struct *vma, bool compound)
{
    struct folio *folio = page_folio(page);
    folio_add_file_rmap_range(folio, page, compound ? (unsigned int)folio_nr_pages(folio) : 1, vma, compound);
}

// The page is now this area's alone: file it under the area's anon_vma.
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
    struct folio *folio = page_folio(page);
    struct anon_vma *anon_vma = vma->anon_vma;
    WRITE_ONCE(folio->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
    SetPageAnonExclusive(page);
}
