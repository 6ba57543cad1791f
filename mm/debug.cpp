// Page descriptor dumps for bad-page and failure reports.
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/mm_types.h>
#include <norix/page-flags.h>
#include <norix/hexdump.h>
#include <norix/printk.h>
#include "internal.h"

static void __dump_page(struct page *page)
{
    const struct page *head = compound_head(page);
    pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page, page_ref_count(head),
            atomic_read(&page->_mapcount) + 1, page->mapping, (unsigned long)page->index, page_to_pfn(page));
    if (PageCompound(page))
        pr_warn("head:%p order:%u\n", head, compound_order(head));
    if (head->memcg_data)
        pr_warn("memcg:%lx\n", head->memcg_data);
    // Anonymous pages tag their mapping word; a file mapping is not dumped
    // here.
    const char *type = ((unsigned long)head->mapping & PAGE_MAPPING_ANON) ? "anon " : "";
    pr_warn("%sflags: %pGp%s\n", type, &head->flags,
            is_migrate_cma(get_pageblock_migratetype(page)) ? " CMA" : "");
    pr_warn("page_type: %pGt\n", &page->page_type);
    print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), page, sizeof(*page), false);
    if (head != page)
        print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, sizeof(unsigned long), head, sizeof(*head),
                       false);
}

void dump_page(struct page *page, const char *reason)
{
    // A descriptor never initialised still holds the poison pattern.
    if (page->flags == ~0UL)
        pr_warn("page:%p is uninitialized and poisoned", page);
    else
        __dump_page(page);
    if (reason)
        pr_warn("page dumped because: %s\n", reason);
}
