// Checks of pages leaving and entering the allocator, and the bad-page
// report. A page that fails is reported and leaked: handing it out again
// would spread whatever corrupted it.
#include "internal.h"
#include <norix/jiffies.h>
#include <norix/sched.h>

#define TAINT_BAD_PAGE 5

bool page_expected_state(struct page *page, unsigned long check_flags)
{
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        return false;
    if (unlikely((unsigned long)page->mapping | page_ref_count(page) | page->memcg_data |
                 (page->flags & check_flags)))
        return false;
    return true;
}

static const char *page_bad_reason(struct page *page, unsigned long flags)
{
    const char *bad_reason = nullptr;

    // The last condition that holds names the report.
    if (unlikely(atomic_read(&page->_mapcount) != -1))
        bad_reason = "nonzero mapcount";
    if (unlikely(page->mapping != nullptr))
        bad_reason = "non-NULL mapping";
    if (unlikely(page_ref_count(page) != 0))
        bad_reason = "nonzero _refcount";
    if (unlikely(page->flags & flags)) {
        if (flags == PAGE_FLAGS_CHECK_AT_PREP)
            bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
        else
            bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
    }
    if (unlikely(page->memcg_data))
        bad_reason = "page still charged to cgroup";
    return bad_reason;
}

void free_page_is_bad_report(struct page *page)
{
    bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
}

void check_new_page_bad(struct page *page)
{
    bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
}

int free_tail_page_prepare(struct page *head_page, struct page *page)
{
    struct folio *folio = (struct folio *)head_page;
    int ret = 1;

    if (!check_pages_enabled) {
        ret = 0;
        goto out;
    }
    switch (page - head_page) {
    case 1:
        if (unlikely(atomic_read(&folio->_entire_mapcount) != -1)) {
            bad_page(page, "nonzero entire_mapcount");
            goto out;
        }
        if (unlikely(atomic_read(&folio->_nr_pages_mapped))) {
            bad_page(page, "nonzero nr_pages_mapped");
            goto out;
        }
        if (unlikely(atomic_read(&folio->_pincount))) {
            bad_page(page, "nonzero pincount");
            goto out;
        }
        break;
    case 2:
        // The second tail page holds other folio data in mapping.
        break;
    default:
        if (page->mapping != TAIL_MAPPING) {
            bad_page(page, "corrupted mapping in tail page");
            goto out;
        }
        break;
    }
    if (unlikely(!PageTail(page))) {
        bad_page(page, "PageTail not set");
        goto out;
    }
    if (unlikely(compound_head(page) != head_page)) {
        bad_page(page, "compound_head not consistent");
        goto out;
    }
    ret = 0;
out:
    page->mapping = nullptr;
    clear_compound_head(page);
    return ret;
}

static unsigned long bad_page_resume;
static unsigned long bad_page_nr_shown;
static unsigned long bad_page_nr_unshown;

void bad_page(struct page *page, const char *reason)
{
    // At most 60 reports a minute; the rest are counted.
    if (bad_page_nr_shown == 60) {
        if ((long)(jiffies - bad_page_resume) < 0) {
            bad_page_nr_unshown++;
            goto out;
        }
        if (bad_page_nr_unshown) {
            pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_nr_unshown);
            bad_page_nr_unshown = 0;
        }
        bad_page_nr_shown = 0;
    }
    if (bad_page_nr_shown++ == 0)
        bad_page_resume = jiffies + 60 * HZ;

    pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
    dump_page(page, reason);
    dump_stack();
out:
    page_mapcount_reset(page);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}
