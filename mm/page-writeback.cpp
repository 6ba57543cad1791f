// Dirty state of page-cache folios.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/sysctl.h>
#include <norix/cpuhotplug.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/jiffies.h>
#include <norix/init.h>
#include <norix/bug.h>

// Mark the folio dirty, through the file system for a page-cache folio;
// true if it was clean.
bool folio_mark_dirty(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    if (mapping && !folio_test_anon(folio)) {
        if (mapping->a_ops && mapping->a_ops->dirty_folio)
            return mapping->a_ops->dirty_folio(mapping, folio);
        return filemap_dirty_folio(mapping, folio);
    }
    if (PageDirty(&folio->page))
        return false;
    SetPageDirty(&folio->page);
    return true;
}

// Pages written for a context: counted, and its share of the writeouts
// grows.
static void wb_account_written(struct bdi_writeback *wb, long nr)
{
    wb_stat_mod(wb, WB_WRITTEN, nr);
    wb_domain_writeout_add(wb, nr);
}

void wb_writeout_inc(struct bdi_writeback *wb)
{
    unsigned long flags;
    local_irq_save(flags);
    wb_account_written(wb, 1);
    local_irq_restore(flags);
}

// Clear the writeback flag and mark; false if the flag was not set.
bool __folio_end_writeback(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    long nr = folio_nr_pages(folio);
    bool was;
    if (mapping && !folio_test_anon(folio) && !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->i_pages, flags);
        was = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_writeback), __ATOMIC_RELEASE) &
              (1UL << PG_writeback);
        if (was) {
            __xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_WRITEBACK);
            struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
            if (bdi->capabilities & BDI_CAP_WRITEBACK_ACCT) {
                struct bdi_writeback *wb = inode_to_wb(mapping->host);
                wb_stat_mod(wb, WB_WRITEBACK, -nr);
                wb_account_written(wb, nr);
                if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) {
                    atomic_dec(&wb->writeback_inodes);
                    // The context's last mapping is done: re-estimate its
                    // bandwidth a little later.
                    unsigned long wflags;
                    spin_lock_irqsave(&wb->work_lock, wflags);
                    if (test_bit(WB_registered, &wb->state))
                        queue_delayed_work(bdi_wq, &wb->bw_dwork, 20);
                    spin_unlock_irqrestore(&wb->work_lock, wflags);
                }
            }
        }
        if (was && mapping->host && mapping->host->i_sb && !xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
            sb_clear_inode_writeback(mapping->host);
        xa_unlock_irqrestore(&mapping->i_pages, flags);
    } else {
        was = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_writeback), __ATOMIC_RELEASE) &
              (1UL << PG_writeback);
    }
    if (was) {
        mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, -nr);
        mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
        mod_node_page_state(page_pgdat(&folio->page), NR_WRITTEN, nr);
    }
    return was;
}

// As folio_wait_writeback, but a fatal signal ends the wait: -EINTR.
int folio_wait_writeback_killable(struct folio *folio)
{
    while (PageWriteback(&folio->page)) {
        if (folio_wait_bit_killable(folio, PG_writeback))
            return -EINTR;
    }
    return 0;
}

// Wait for writeback to end when the device needs pages stable during it.
void folio_wait_stable(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    if (mapping && test_bit(AS_STABLE_WRITES, &mapping->flags))
        folio_wait_writeback(folio);
}

// ---------------------------------------------------------------------------
// Dirty limits: how much file memory may be dirty or under writeback, as a
// background threshold (flushing starts) and a dirty threshold (writers are
// throttled), and the vm settings behind them. Per-device shares come with
// backing devices that write back.

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100; // centiseconds
unsigned int dirty_expire_interval = 30 * 100;
int vm_highmem_is_dirtyable;
int laptop_mode;
int ratelimit_pages = 32;

struct wb_domain global_wb_domain;

// The hard limit follows the threshold down at most every 200 ms.
#define DIRTY_LIMIT_UPDATE_INTERVAL (HZ / 5)
// Writeout shares age by half every 3 s.
#define VM_COMPLETIONS_PERIOD_LEN (3 * HZ)

static unsigned long highmem_dirtyable_memory(unsigned long total)
{
    unsigned long x = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *z = &NODE_DATA(0)->node_zones[i];
        if (!z->present_pages || !is_highmem(z))
            continue;
        long nr = (long)zone_page_state(z, NR_FREE_PAGES);
        unsigned long free = nr < 0 ? 0 : (unsigned long)nr;
        free -= min(free, high_wmark_pages(z));
        free += zone_page_state(z, NR_ZONE_INACTIVE_FILE) + zone_page_state(z, NR_ZONE_ACTIVE_FILE);
        x += free;
    }
    // Counters may drift: never claim more than the total.
    return min(x, total);
}

unsigned long global_dirtyable_memory(void)
{
    long nr = (long)global_zone_page_state(NR_FREE_PAGES);
    unsigned long x = nr < 0 ? 0 : (unsigned long)nr;

    x -= min(x, NODE_DATA(0)->totalreserve_pages);
    x += global_node_page_state(NR_INACTIVE_FILE);
    x += global_node_page_state(NR_ACTIVE_FILE);
    if (!vm_highmem_is_dirtyable)
        x -= highmem_dirtyable_memory(x);
    return x + 1; // never 0
}

static bool rt_task_current(void) { return current->prio < 100; }

void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
    const unsigned long available_memory = dtc->avail;
    struct dirty_throttle_control *gdtc = dtc->gdtc;
    unsigned long bytes = vm_dirty_bytes;
    unsigned long bg_bytes = dirty_background_bytes;
    // Ratios in 4096ths, so that byte settings convert precisely.
    unsigned long ratio = (unsigned long)vm_dirty_ratio * PAGE_SIZE / 100;
    unsigned long bg_ratio = (unsigned long)dirty_background_ratio * PAGE_SIZE / 100;
    unsigned long thresh, bg_thresh;

    // A memory cgroup's limits are ratios of what it may use.
    if (gdtc) {
        unsigned long global_avail = gdtc->avail;
        if (bytes)
            ratio = min(DIV_ROUND_UP(bytes, global_avail), PAGE_SIZE);
        if (bg_bytes)
            bg_ratio = min(DIV_ROUND_UP(bg_bytes, global_avail), PAGE_SIZE);
        bytes = bg_bytes = 0;
    }
    if (bytes)
        thresh = DIV_ROUND_UP(bytes, PAGE_SIZE);
    else
        thresh = (unsigned long)((u64)ratio * available_memory / PAGE_SIZE);
    if (bg_bytes)
        bg_thresh = DIV_ROUND_UP(bg_bytes, PAGE_SIZE);
    else
        bg_thresh = (unsigned long)((u64)bg_ratio * available_memory / PAGE_SIZE);

    if (rt_task_current()) {
        bg_thresh += bg_thresh / 4 + global_wb_domain.dirty_limit / 32;
        thresh += thresh / 4 + global_wb_domain.dirty_limit / 32;
    }
    if (bg_thresh >= thresh)
        bg_thresh = thresh / 2;
    dtc->thresh = thresh;
    dtc->bg_thresh = bg_thresh;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    struct dirty_throttle_control gdtc = {};
    gdtc.dom = &global_wb_domain;
    gdtc.avail = global_dirtyable_memory();
    domain_dirty_limits(&gdtc);
    *pbackground = gdtc.bg_thresh;
    *pdirty = gdtc.thresh;
}

static unsigned long node_dirty_limit(struct pglist_data *pgdat)
{
    unsigned long node_memory = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *z = &pgdat->node_zones[i];
        if (!z->present_pages)
            continue;
        long nr = (long)zone_page_state(z, NR_FREE_PAGES);
        node_memory += nr < 0 ? 0 : (unsigned long)nr;
    }
    node_memory -= min(node_memory, pgdat->totalreserve_pages);
    node_memory += global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE);

    unsigned long dirty;
    if (vm_dirty_bytes)
        dirty = (unsigned long)((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_memory /
                                global_dirtyable_memory());
    else
        dirty = (unsigned long)vm_dirty_ratio * node_memory / 100;
    if (rt_task_current())
        dirty += dirty / 4;
    return dirty;
}

bool node_dirty_ok(struct pglist_data *pgdat)
{
    unsigned long limit = node_dirty_limit(pgdat);
    unsigned long nr_pages = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
    return nr_pages <= limit;
}

void domain_update_dirty_limit(struct dirty_throttle_control *dtc, unsigned long now)
{
    struct wb_domain *dom = dtc->dom;
    unsigned long thresh = dtc->thresh;
    unsigned long limit = dom->dirty_limit;

    if (time_before(now, dom->dirty_limit_tstamp + DIRTY_LIMIT_UPDATE_INTERVAL))
        return;
    spin_lock(&dom->lock);
    if (time_after_eq(now, dom->dirty_limit_tstamp + DIRTY_LIMIT_UPDATE_INTERVAL)) {
        limit = dom->dirty_limit;
        if (limit < thresh) {
            // Up at once, with the threshold.
            limit = thresh;
        } else {
            // Down slowly: dirty pages above the new threshold need time.
            thresh = max(thresh, dtc->dirty);
            if (limit > thresh)
                limit -= (limit - thresh) >> 5;
        }
        dom->dirty_limit = limit;
        dom->dirty_limit_tstamp = now;
    }
    spin_unlock(&dom->lock);
}

void writeback_set_ratelimit(void)
{
    unsigned long background_thresh, dirty_thresh;

    global_dirty_limits(&background_thresh, &dirty_thresh);
    global_wb_domain.dirty_limit = dirty_thresh;
    unsigned long pages = dirty_thresh / (num_online_cpus() * 32);
    ratelimit_pages = (int)(pages < 16 ? 16 : pages);
}

// The end of an aging period of a domain's writeouts: the shares halve
// for every period that passed. Aging stops while nothing completes.
static void writeout_period(struct timer_list *t)
{
    struct wb_domain *dom = container_of(t, struct wb_domain, period_timer);
    int miss_periods = (int)((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);

    if (fprop_new_period(&dom->completions, miss_periods + 1)) {
        dom->period_time = dom->period_time + (unsigned long)(miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!dom->period_time)
            dom->period_time = 1;
        mod_timer(&dom->period_timer, dom->period_time);
    } else {
        dom->period_time = 0;
    }
}

int wb_domain_init(struct wb_domain *dom, gfp_t gfp)
{
    memset(dom, 0, sizeof(*dom));
    spin_lock_init(&dom->lock);
    timer_setup(&dom->period_timer, writeout_period, TIMER_F_DEFERRABLE);
    dom->dirty_limit_tstamp = jiffies;
    return fprop_global_init(&dom->completions, gfp);
}

void wb_domain_exit(struct wb_domain *dom)
{
    timer_delete_sync(&dom->period_timer);
    fprop_global_destroy(&dom->completions);
}

void wb_domain_writeout_add(struct bdi_writeback *wb, long nr)
{
    struct wb_domain *dom = &global_wb_domain;

    __fprop_add_percpu_max(&dom->completions, &wb->completions, wb->bdi->max_prop_frac, nr);
    // The first completion after a quiet time restarts the aging.
    if (unlikely(!dom->period_time)) {
        unsigned long when = jiffies + VM_COMPLETIONS_PERIOD_LEN;
        dom->period_time = when ? when : 1;
        mod_timer(&dom->period_timer, dom->period_time);
    }
}

static int dirty_background_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

static int dirty_background_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

static int dirty_ratio_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        writeback_set_ratelimit();
        vm_dirty_bytes = 0;
    }
    return ret;
}

static int dirty_bytes_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        writeback_set_ratelimit();
        vm_dirty_ratio = 0;
    }
    return ret;
}

static int dirty_writeback_centisecs_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
                                             loff_t *ppos)
{
    unsigned int old_interval = dirty_writeback_interval;
    int ret = proc_dointvec(table, write, buffer, length, ppos);
    // A new non-zero period starts with a pass now; the flushers re-arm
    // themselves with it.
    if (!ret && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
        wakeup_flusher_threads(WB_REASON_PERIODIC);
    return ret;
}

static const unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

static const struct ctl_table vm_page_writeback_sysctls[] = {
    {.procname = "dirty_background_ratio", .data = &dirty_background_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_background_ratio_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "dirty_background_bytes", .data = &dirty_background_bytes, .maxlen = sizeof(unsigned long),
     .mode = 0644, .proc_handler = dirty_background_bytes_handler, .extra1 = SYSCTL_LONG_ONE},
    {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_ratio_handler, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_HUNDRED},
    {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = dirty_bytes_handler, .extra1 = (void *)&dirty_bytes_min},
    {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs", .data = &dirty_expire_interval, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
    {.procname = "highmem_is_dirtyable", .data = &vm_highmem_is_dirtyable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
    {.procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
};

static int page_writeback_cpu_online(unsigned int cpu)
{
    writeback_set_ratelimit();
    return 0;
}

void __init page_writeback_init(void)
{
    BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
    cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
    cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
    register_sysctl_init("vm", vm_page_writeback_sysctls);
}
