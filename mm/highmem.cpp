// High-memory pages: the address records of pages mapped in the persistent
// pool, zeroing of parts of possibly-high pages, and the free high-memory
// count. The pool and local mappings themselves need the architecture's
// page tables and come with them.
#include "internal.h"
#include <norix/highmem.h>

#define PA_HASH_ORDER 7

struct page_address_map {
    struct page *page;
    void *virt;
    struct list_head list;
};

struct page_address_slot {
    struct list_head lh;
    spinlock_t lock;
};

static struct page_address_map page_address_maps[LAST_PKMAP];
static struct page_address_slot page_address_htable[1 << PA_HASH_ORDER];

static struct page_address_slot *page_slot(const struct page *page)
{
    u32 val = (u32)(unsigned long)page;
    return &page_address_htable[(u32)(val * 0x61C88647u) >> (32 - PA_HASH_ORDER)];
}

void *highmem_page_address(const struct page *page)
{
    struct page_address_slot *pas = page_slot(page);
    unsigned long flags;
    void *ret = nullptr;

    spin_lock_irqsave(&pas->lock, flags);
    if (!list_empty(&pas->lh)) {
        struct page_address_map *pam;
        list_for_each_entry(pam, &pas->lh, list) {
            if (pam->page == page) {
                ret = pam->virt;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&pas->lock, flags);
    return ret;
}

// `virt` is a pool slot address; its slot number selects the record.
void set_page_address(struct page *page, void *virt)
{
    unsigned long flags;
    struct page_address_slot *pas;
    struct page_address_map *pam;

    BUG_ON(!PageHighMem(page));
    pas = page_slot(page);
    if (virt) {
        pam = &page_address_maps[((unsigned long)virt >> PAGE_SHIFT) % LAST_PKMAP];
        pam->page = page;
        pam->virt = virt;
        spin_lock_irqsave(&pas->lock, flags);
        list_add_tail(&pam->list, &pas->lh);
        spin_unlock_irqrestore(&pas->lock, flags);
    } else {
        spin_lock_irqsave(&pas->lock, flags);
        list_for_each_entry(pam, &pas->lh, list) {
            if (pam->page == page) {
                list_del(&pam->list);
                break;
            }
        }
        spin_unlock_irqrestore(&pas->lock, flags);
    }
}

void page_address_init(void)
{
    for (unsigned i = 0; i < ARRAY_SIZE(page_address_htable); i++) {
        INIT_LIST_HEAD(&page_address_htable[i].lh);
        spin_lock_init(&page_address_htable[i].lock);
    }
}

unsigned long __nr_free_highpages(void)
{
    struct zone *zone;
    unsigned long pages = 0;

    for_each_populated_zone(zone)
        if (is_highmem(zone))
            pages += zone_page_state(zone, NR_FREE_PAGES);
    return pages;
}

void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    unsigned int i;

    BUG_ON(end1 > (PAGE_SIZE << compound_order(page)) || end2 > (PAGE_SIZE << compound_order(page)));
    if (start1 >= end1)
        start1 = end1 = 0;
    if (start2 >= end2)
        start2 = end2 = 0;

    for (i = 0; i < (1U << compound_order(page)); i++) {
        void *kaddr = nullptr;

        if (start1 >= PAGE_SIZE) {
            start1 -= PAGE_SIZE;
            end1 -= PAGE_SIZE;
        } else {
            unsigned this_end = min((unsigned)PAGE_SIZE, end1);
            if (end1 > start1) {
                kaddr = kmap_local_page(page + i);
                memset((char *)kaddr + start1, 0, this_end - start1);
            }
            end1 -= this_end;
            start1 = 0;
        }
        if (start2 >= PAGE_SIZE) {
            start2 -= PAGE_SIZE;
            end2 -= PAGE_SIZE;
        } else {
            unsigned this_end = min((unsigned)PAGE_SIZE, end2);
            if (end2 > start2) {
                if (!kaddr)
                    kaddr = kmap_local_page(page + i);
                memset((char *)kaddr + start2, 0, this_end - start2);
            }
            end2 -= this_end;
            start2 = 0;
        }
        if (kaddr)
            kunmap_local(kaddr);
        if (!end1 && !end2)
            break;
    }
    BUG_ON((start1 | start2 | end1 | end2) != 0);
}
