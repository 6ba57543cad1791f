// Swap areas: the table of areas, entry lookups, the on-disk header, the
// extents that map slots to device pages, priorities and swapon.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/percpu.h>
#include <norix/capability.h>
#include <norix/random.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/init.h>
#include <norix/writeback.h>
#include <norix/cpumask.h>
#include "swap_internal.h"

struct swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
DEFINE_SPINLOCK(swap_lock);
DEFINE_SPINLOCK(swap_avail_lock);
DEFINE_MUTEX(swapon_mutex);
PLIST_HEAD(swap_active_head);
struct plist_head *swap_avail_heads;
int least_priority = -1;
atomic_t nr_rotate_swap = ATOMIC_INIT(0);
unsigned long swapfile_maximum_size;
bool swap_migration_ad_supported;
long total_swap_pages;
atomic_long_t nr_swap_pages;

// The page-table form keeps 24 offset bits.
unsigned long generic_max_swapfile_size(void) { return 0x1000000; }
unsigned long arch_max_swapfile_size(void) { return generic_max_swapfile_size(); }

struct swap_info_struct *swp_swap_info(swp_entry_t entry)
{
    unsigned type = swp_type(entry);
    if (type >= MAX_SWAPFILES || type >= READ_ONCE(nr_swapfiles))
        return nullptr;
    return READ_ONCE(swap_info[type]);
}

struct swap_info_struct *page_swap_info(struct page *page)
{
    return swp_swap_info(swp_entry_t{page_folio(page)->swap});
}

pgoff_t __page_file_index(struct page *page)
{
    struct folio *folio = page_folio(page);
    return swp_offset(swp_entry_t{folio->swap}) + (page - &folio->page);
}

static void bad_entry(const char *fn, const char *what, swp_entry_t entry)
{
    pr_err("%s: %s%08lx\n", fn, what, entry.val);
}

// The area of an entry naming a used slot, or null (with a message).
static struct swap_info_struct *__swap_info_get(swp_entry_t entry, const char *fn)
{
    if (!entry.val)
        return nullptr;
    struct swap_info_struct *si = swp_swap_info(entry);
    if (!si) {
        bad_entry(fn, "Bad swap file entry ", entry);
        return nullptr;
    }
    if (!(si->flags & SWP_USED)) {
        bad_entry(fn, "Unused swap file entry ", entry);
        return nullptr;
    }
    if (swp_offset(entry) >= si->max) {
        bad_entry(fn, "Bad swap offset entry ", entry);
        return nullptr;
    }
    if (!si->swap_map[swp_offset(entry)]) {
        bad_entry(fn, "Unused swap offset entry ", entry);
        return nullptr;
    }
    return si;
}

struct swap_info_struct *_swap_info_get(swp_entry_t entry) { return __swap_info_get(entry, "_swap_info_get"); }

struct swap_info_struct *swap_info_get_cont(swp_entry_t entry, struct swap_info_struct *q)
{
    struct swap_info_struct *p = __swap_info_get(entry, "swap_info_get_cont");
    if (p != q) {
        if (q)
            spin_unlock(&q->lock);
        if (p)
            spin_lock(&p->lock);
    }
    return p;
}

struct swap_info_struct *get_swap_device(swp_entry_t entry)
{
    if (!entry.val)
        return nullptr;
    struct swap_info_struct *si = swp_swap_info(entry);
    if (!si) {
        bad_entry("get_swap_device", "Bad swap file entry ", entry);
        return nullptr;
    }
    if (!percpu_ref_tryget_live(&si->users))
        return nullptr;
    // See the fields of the area that swapon set before enabling it.
    smp_rmb();
    if (swp_offset(entry) >= si->max) {
        bad_entry("get_swap_device", "Bad swap offset entry ", entry);
        percpu_ref_put(&si->users);
        return nullptr;
    }
    return si;
}

bool has_usable_swap(void)
{
    spin_lock(&swap_lock);
    bool ret = !plist_head_empty(&swap_active_head);
    spin_unlock(&swap_lock);
    return ret;
}

void si_swapinfo(unsigned long *freeswap, unsigned long *totalswap)
{
    long nr_to_be_unused = 0;
    spin_lock(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += READ_ONCE(si->inuse_pages);
    }
    *freeswap = atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
    *totalswap = total_swap_pages + nr_to_be_unused;
    spin_unlock(&swap_lock);
}

// Slot byte locks.

struct swap_cluster_info *lock_cluster(struct swap_info_struct *si, unsigned long offset)
{
    struct swap_cluster_info *ci = si->cluster_info;
    if (ci) {
        ci += offset / SWAPFILE_CLUSTER;
        spin_lock(&ci->lock);
    }
    return ci;
}

void unlock_cluster(struct swap_cluster_info *ci)
{
    if (ci)
        spin_unlock(&ci->lock);
}

struct swap_cluster_info *lock_cluster_or_swap_info(struct swap_info_struct *si, unsigned long offset)
{
    struct swap_cluster_info *ci = lock_cluster(si, offset);
    if (!ci)
        spin_lock(&si->lock);
    return ci;
}

void unlock_cluster_or_swap_info(struct swap_info_struct *si, struct swap_cluster_info *ci)
{
    if (ci)
        unlock_cluster(ci);
    else
        spin_unlock(&si->lock);
}

// Extents.

int add_swap_extent(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages,
                    sector_t start_block)
{
    struct rb_node **link = &si->swap_extent_root.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = &parent->rb_right;
    }
    if (parent) {
        auto *se = rb_entry(parent, struct swap_extent, rb_node);
        if (se->start_block + se->nr_pages == start_block) {
            se->nr_pages += nr_pages;
            return 0;
        }
    }
    auto *new_se = (struct swap_extent *)kmalloc(sizeof(struct swap_extent), GFP_KERNEL);
    if (!new_se)
        return -ENOMEM;
    new_se->start_page = start_page;
    new_se->nr_pages = nr_pages;
    new_se->start_block = start_block;
    rb_link_node(&new_se->rb_node, parent, link);
    rb_insert_color(&new_se->rb_node, &si->swap_extent_root);
    return 1;
}

void destroy_swap_extents(struct swap_info_struct *si)
{
    while (!RB_EMPTY_ROOT(&si->swap_extent_root)) {
        struct rb_node *rb = si->swap_extent_root.rb_node;
        rb_erase(rb, &si->swap_extent_root);
        kfree(rb_entry(rb, struct swap_extent, rb_node));
    }
    if (si->flags & SWP_ACTIVATED) {
        si->flags &= ~SWP_ACTIVATED;
        struct address_space *mapping = si->swap_file->f_mapping;
        if (mapping->a_ops->swap_deactivate)
            mapping->a_ops->swap_deactivate(si->swap_file);
    }
}

struct swap_extent *offset_to_swap_extent(struct swap_info_struct *si, unsigned long offset)
{
    struct rb_node *rb = si->swap_extent_root.rb_node;
    while (rb) {
        auto *se = rb_entry(rb, struct swap_extent, rb_node);
        if (offset < se->start_page)
            rb = rb->rb_left;
        else if (offset >= se->start_page + se->nr_pages)
            rb = rb->rb_right;
        else
            return se;
    }
    return nullptr;
}

// The header.

unsigned int read_swap_header(struct swap_info_struct *si, union swap_header *header, struct inode *inode)
{
    if (memcmp("SWAPSPACE2", header->magic.magic, 10)) {
        pr_err("Unable to find swap-space signature\n");
        return 0;
    }
    // Written on a machine of the other byte order. The caller passes a
    // private copy of page 0: the medium's cached page stays as it is.
    if (header->info.version == 0x01000000) {
        header->info.version = __builtin_bswap32(header->info.version);
        header->info.last_page = __builtin_bswap32(header->info.last_page);
        header->info.nr_badpages = __builtin_bswap32(header->info.nr_badpages);
        if (header->info.nr_badpages > SWAP_HEADER_MAX_BADPAGES)
            return 0;
        for (unsigned i = 0; i < header->info.nr_badpages; i++)
            header->info.badpages[i] = __builtin_bswap32(header->info.badpages[i]);
    }
    if (header->info.version != 1) {
        pr_warn("Unable to handle swap header version %d\n", header->info.version);
        return 0;
    }
    si->lowest_bit = 1;
    si->cluster_next = 1;
    si->cluster_nr = 0;

    unsigned long last_page = header->info.last_page;
    if (!last_page) {
        pr_warn("Empty swap-file\n");
        return 0;
    }
    unsigned long maxpages = swapfile_maximum_size;
    if (last_page > maxpages) {
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n", maxpages << (PAGE_SHIFT - 10),
                last_page << (PAGE_SHIFT - 10));
    }
    if (maxpages > last_page)
        maxpages = last_page + 1;
    si->highest_bit = maxpages - 1;

    if (!maxpages)
        return 0;
    unsigned long swapfilepages = swap_area_pages(si, inode);
    if (swapfilepages && maxpages > swapfilepages) {
        pr_warn("Swap area shorter than signature indicates\n");
        return 0;
    }
    if (header->info.nr_badpages && S_ISREG(inode->i_mode))
        return 0;
    if (header->info.nr_badpages > SWAP_HEADER_MAX_BADPAGES)
        return 0;
    return maxpages;
}

static int setup_swap_extents(struct swap_info_struct *si, sector_t *span)
{
    struct file *swap_file = si->swap_file;
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;

    if (S_ISBLK(inode->i_mode)) {
        int ret = add_swap_extent(si, 0, si->max, 0);
        *span = si->pages;
        return ret;
    }
    if (mapping->a_ops->swap_activate) {
        int ret = mapping->a_ops->swap_activate(si, swap_file, span);
        if (ret < 0)
            return ret;
        si->flags |= SWP_ACTIVATED;
        if ((si->flags & SWP_FS_OPS) && sio_pool_init()) {
            destroy_swap_extents(si);
            return -ENOMEM;
        }
        return ret;
    }
    return generic_swapfile_activate(si, swap_file, span);
}

int setup_swap_map_and_extents(struct swap_info_struct *si, union swap_header *header, unsigned char *swap_map,
                               unsigned long maxpages, sector_t *span)
{
    struct swap_cluster_info *cluster_info = si->cluster_info;
    unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
    unsigned int nr_good_pages = maxpages - 1;

    swap_cluster_list_init(&si->free_clusters);
    swap_cluster_list_init(&si->discard_clusters);

    for (unsigned i = 0; i < header->info.nr_badpages; i++) {
        unsigned int page_nr = header->info.badpages[i];
        if (page_nr == 0 || page_nr > header->info.last_page)
            return -EINVAL;
        if (page_nr < maxpages) {
            swap_map[page_nr] = SWAP_MAP_BAD;
            nr_good_pages--;
            inc_cluster_info_page(si, cluster_info, page_nr);
        }
    }
    // The tail of the last cluster is never handed out.
    for (unsigned long i = maxpages; i < round_up(maxpages, SWAPFILE_CLUSTER); i++)
        inc_cluster_info_page(si, cluster_info, i);

    if (!nr_good_pages) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    swap_map[0] = SWAP_MAP_BAD;
    inc_cluster_info_page(si, cluster_info, 0);
    si->max = maxpages;
    si->pages = nr_good_pages;

    int nr_extents = setup_swap_extents(si, span);
    if (nr_extents < 0)
        return nr_extents;
    nr_good_pages = si->pages;
    if (!nr_good_pages) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    if (cluster_info)
        free_cluster_list_setup(si, nr_clusters);
    return nr_extents;
}

// Priorities and the lists.

void add_to_avail_list(struct swap_info_struct *si)
{
    spin_lock(&swap_avail_lock);
    plist_add(&si->avail_lists[0], &swap_avail_heads[0]);
    spin_unlock(&swap_avail_lock);
}

void del_from_avail_list(struct swap_info_struct *si)
{
    spin_lock(&swap_avail_lock);
    plist_del(&si->avail_lists[0], &swap_avail_heads[0]);
    spin_unlock(&swap_avail_lock);
}

void setup_swap_info(struct swap_info_struct *si, int prio, unsigned char *swap_map,
                     struct swap_cluster_info *cluster_info)
{
    if (prio >= 0)
        si->prio = prio;
    else
        si->prio = --least_priority;
    si->list.prio = -si->prio;
    // One node: areas without a given priority share allocation
    // priority 1 and take turns; a given priority is kept.
    if (prio >= 0 || !si->bdev)
        si->avail_lists[0].prio = -si->prio;
    else
        si->avail_lists[0].prio = 1;
    si->swap_map = swap_map;
    si->cluster_info = cluster_info;
}

void _enable_swap_info(struct swap_info_struct *si)
{
    si->flags |= SWP_WRITEOK;
    atomic_long_add(si->pages, &nr_swap_pages);
    total_swap_pages += si->pages;
    plist_add(&si->list, &swap_active_head);
    if (si->highest_bit)
        add_to_avail_list(si);
}

// Allocation of a type slot.

static void swap_users_ref_free(struct percpu_ref *ref)
{
    struct swap_info_struct *si = container_of(ref, struct swap_info_struct, users);
    complete(&si->comp);
}

static struct swap_info_struct *alloc_swap_info(void)
{
    auto *p = (struct swap_info_struct *)kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL);
    if (!p)
        return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
    if (percpu_ref_init(&p->users, swap_users_ref_free, PERCPU_REF_INIT_DEAD, GFP_KERNEL)) {
        kfree(p);
        return (struct swap_info_struct *)ERR_PTR(-ENOMEM);
    }
    struct swap_info_struct *defer = nullptr;
    unsigned type;
    spin_lock(&swap_lock);
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        percpu_ref_exit(&p->users);
        kfree(p);
        return (struct swap_info_struct *)ERR_PTR(-EPERM);
    }
    if (type >= nr_swapfiles) {
        p->type = type;
        // Readers of swap_info see the type before the pointer.
        smp_store_release(&swap_info[type], p);
        nr_swapfiles++;
    } else {
        defer = p;
        p = swap_info[type];
        // Not cleared: a concurrent /proc/swaps reader relies on type.
    }
    p->swap_extent_root = RB_ROOT;
    plist_node_init(&p->list, 0);
    plist_node_init(&p->avail_lists[0], 0);
    p->flags = SWP_USED;
    spin_unlock(&swap_lock);
    if (defer) {
        percpu_ref_exit(&defer->users);
        kfree(defer);
    }
    spin_lock_init(&p->lock);
    spin_lock_init(&p->cont_lock);
    init_completion(&p->comp);
    return p;
}

// The block device of an area: a claimed device node, or the device the
// swap file's file system sits on.
static int claim_swapfile(struct swap_info_struct *si, struct inode *inode)
{
    if (S_ISBLK(inode->i_mode)) {
        struct block_device *bdev = blkdev_get_by_dev(inode->i_rdev, BLK_MODE_READ | BLK_MODE_WRITE | BLK_MODE_EXCL, si, nullptr);
        if (IS_ERR(bdev)) {
            int error = PTR_ERR(bdev);
            return error;
        }
        si->bdev = bdev;
        si->old_block_size = block_size(bdev);
        int error = set_blocksize(bdev, PAGE_SIZE);
        if (error < 0)
            return error;
        si->flags |= SWP_BLKDEV;
    } else if (S_ISREG(inode->i_mode)) {
        si->bdev = inode->i_sb->s_bdev;
    }
    return 0;
}

// Discard the whole area but its header, each extent at once.
static int discard_swap(struct swap_info_struct *si)
{
    struct rb_node *rb = rb_first(&si->swap_extent_root);
    bool first = true;
    for (; rb; rb = rb_next(rb)) {
        auto *se = rb_entry(rb, struct swap_extent, rb_node);
        sector_t start = se->start_block << (PAGE_SHIFT - 9);
        sector_t nr = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
        if (first) {
            start += PAGE_SIZE >> 9;
            nr -= PAGE_SIZE >> 9;
            first = false;
        }
        if (nr) {
            int err = blkdev_issue_discard(si->bdev, start, nr, GFP_KERNEL);
            if (err)
                return err;
        }
    }
    return 0;
}

// A slot cluster array, per-CPU clusters and scan starts for an area on a
// non-rotational device.
static int setup_solidstate(struct swap_info_struct *si, unsigned long maxpages)
{
    si->flags |= SWP_SOLIDSTATE;
    si->cluster_next_cpu = alloc_percpu(unsigned int);
    if (!si->cluster_next_cpu)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(*si->cluster_next_cpu, cpu) = 1 + get_random_u32() % si->highest_bit;
    unsigned long nr_cluster = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
    si->cluster_info = (struct swap_cluster_info *)kvzalloc(nr_cluster * sizeof(struct swap_cluster_info), GFP_KERNEL);
    if (!si->cluster_info)
        return -ENOMEM;
    for (unsigned long ci = 0; ci < nr_cluster; ci++)
        spin_lock_init(&si->cluster_info[ci].lock);
    si->percpu_cluster = alloc_percpu(struct percpu_cluster);
    if (!si->percpu_cluster)
        return -ENOMEM;
    for_each_possible_cpu(cpu) {
        struct percpu_cluster *cluster = per_cpu_ptr(si->percpu_cluster, cpu);
        cluster->index.flags = CLUSTER_FLAG_NEXT_NULL;
        cluster->index.data = 0;
        cluster->next = 0;
    }
    return 0;
}

long do_swapon(struct file *swap_file, const char *name, int swap_flags)
{
    struct swap_info_struct *si;
    struct address_space *mapping = swap_file->f_mapping;
    struct inode *inode = mapping->host;
    struct folio *folio = nullptr;
    union swap_header *header = nullptr;
    unsigned char *swap_map = nullptr;
    unsigned long maxpages;
    sector_t span = 0;
    int nr_extents = 0;
    bool inode_locked_here = false;
    bool rotate_counted = false;
    int error;

    if (!swap_avail_heads)
        return -ENOMEM;
    si = alloc_swap_info();
    if (IS_ERR(si))
        return PTR_ERR(si);
    INIT_WORK(&si->discard_work, swap_discard_work);
    si->swap_file = swap_file;

    error = claim_swapfile(si, inode);
    if (error)
        goto bad_swap;

    inode_lock(inode);
    inode_locked_here = true;
    if (d_unlinked(swap_file->f_path.dentry) || cant_mount(swap_file->f_path.dentry)) {
        error = -ENOENT;
        goto bad_swap_unlock_inode;
    }
    if (IS_SWAPFILE(inode)) {
        error = -EBUSY;
        goto bad_swap_unlock_inode;
    }
    if (!mapping->a_ops->read_folio) {
        error = -EINVAL;
        goto bad_swap_unlock_inode;
    }
    folio = read_cache_folio(mapping, 0, nullptr, swap_file);
    if (IS_ERR(folio)) {
        error = PTR_ERR(folio);
        folio = nullptr;
        goto bad_swap_unlock_inode;
    }
    // Parse a private copy: byte-swapping an opposite-endian header in
    // the cached page would show readers bytes that are not on the medium.
    header = (union swap_header *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!header) {
        error = -ENOMEM;
        goto bad_swap_unlock_inode;
    }
    {
        void *addr = kmap_local_folio(folio, 0);
        memcpy(header, addr, PAGE_SIZE);
        kunmap_local(addr);
    }
    maxpages = read_swap_header(si, header, inode);
    if (!maxpages) {
        error = -EINVAL;
        goto bad_swap_unlock_inode;
    }
    swap_map = (unsigned char *)vzalloc(maxpages);
    if (!swap_map) {
        error = -ENOMEM;
        goto bad_swap_unlock_inode;
    }
    if (si->bdev && bdev_stable_writes(si->bdev))
        si->flags |= SWP_STABLE_WRITES;
    if (si->bdev && bdev_synchronous(si->bdev))
        si->flags |= SWP_SYNCHRONOUS_IO;
    if (si->bdev && bdev_nonrot(si->bdev)) {
        error = setup_solidstate(si, maxpages);
        if (error)
            goto bad_swap_unlock_inode;
    } else {
        atomic_inc(&nr_rotate_swap);
        rotate_counted = true;
    }
    // The slot map of the memory controller is not kept: its charges
    // always succeed.

    nr_extents = setup_swap_map_and_extents(si, header, swap_map, maxpages, &span);
    if (nr_extents < 0) {
        error = nr_extents;
        goto bad_swap_unlock_inode;
    }

    if ((swap_flags & SWAP_FLAG_DISCARD) && si->bdev && bdev_max_discard_sectors(si->bdev)) {
        si->flags |= SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
            si->flags &= ~SWP_PAGE_DISCARD;
        else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
            si->flags &= ~SWP_AREA_DISCARD;
        if (si->flags & SWP_AREA_DISCARD) {
            int err = discard_swap(si);
            if (err)
                pr_err("swapon: discard_swap(%p): %d\n", si, err);
        }
    }

    error = init_swap_address_space(si->type, maxpages);
    if (error)
        goto bad_swap_unlock_inode;

    inode->i_flags |= S_SWAPFILE;
    inode_dio_wait(inode);
    error = filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
    if (error) {
        inode->i_flags &= ~S_SWAPFILE;
        exit_swap_address_space(si->type);
        goto bad_swap_unlock_inode;
    }

    mutex_lock(&swapon_mutex);
    {
        int prio = (swap_flags & SWAP_FLAG_PREFER) ? (swap_flags & SWAP_FLAG_PRIO_MASK) : -1;
        spin_lock(&swap_lock);
        spin_lock(&si->lock);
        setup_swap_info(si, prio, swap_map, si->cluster_info);
        spin_unlock(&si->lock);
        spin_unlock(&swap_lock);
        percpu_ref_resurrect(&si->users);
        spin_lock(&swap_lock);
        spin_lock(&si->lock);
        _enable_swap_info(si);
        spin_unlock(&si->lock);
        spin_unlock(&swap_lock);
    }
    pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s\n", si->pages << (PAGE_SHIFT - 10),
            name, si->prio, nr_extents, (unsigned long long)span << (PAGE_SHIFT - 10),
            (si->flags & SWP_SOLIDSTATE) ? "SS" : "", (si->flags & SWP_DISCARDABLE) ? "D" : "",
            (si->flags & SWP_AREA_DISCARD) ? "s" : "", (si->flags & SWP_PAGE_DISCARD) ? "c" : "");
    mutex_unlock(&swapon_mutex);
    swap_proc_notify();
    error = 0;
    goto out;

bad_swap_unlock_inode:
bad_swap:
    free_percpu(si->percpu_cluster);
    si->percpu_cluster = nullptr;
    free_percpu(si->cluster_next_cpu);
    si->cluster_next_cpu = nullptr;
    if ((si->flags & SWP_BLKDEV) || (si->bdev && S_ISBLK(inode->i_mode))) {
        if (si->old_block_size)
            set_blocksize(si->bdev, si->old_block_size);
        blkdev_put(si->bdev, si);
    }
    si->bdev = nullptr;
    destroy_swap_extents(si);
    {
        struct swap_cluster_info *cluster_info = si->cluster_info;
        spin_lock(&swap_lock);
        si->swap_file = nullptr;
        si->cluster_info = nullptr;
        si->flags = 0;
        spin_unlock(&swap_lock);
        vfree(swap_map);
        kvfree(cluster_info);
    }
    if (rotate_counted)
        atomic_dec(&nr_rotate_swap);
out:
    kfree(header);
    if (folio)
        folio_put(folio);
    if (inode_locked_here)
        inode_unlock(inode);
    if (!error)
        enable_swap_slots_cache();
    return error;
}

long sys_swapon(const char *specialfile, int swap_flags)
{
    if (swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!swap_avail_heads)
        return -ENOMEM;
    struct filename *name = getname(specialfile);
    if (IS_ERR(name))
        return PTR_ERR(name);
    struct file *swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
    long error;
    if (IS_ERR(swap_file)) {
        error = PTR_ERR(swap_file);
    } else {
        error = do_swapon(swap_file, name->name, swap_flags);
        if (error)
            filp_close(swap_file, nullptr);
    }
    putname(name);
    return error;
}

int swapfile_init(void)
{
    swap_avail_heads = (struct plist_head *)kmalloc(sizeof(struct plist_head), GFP_KERNEL);
    if (!swap_avail_heads) {
        pr_emerg("Not enough memory for swap heads, swap is disabled\n");
        return -ENOMEM;
    }
    plist_head_init(&swap_avail_heads[0]);
    swapfile_maximum_size = arch_max_swapfile_size();
    if (swapfile_maximum_size >= (1UL << 22))
        swap_migration_ad_supported = true;
    return 0;
}
subsys_initcall(swapfile_init);

void __folio_throttle_swaprate(struct folio *folio, gfp_t gfp)
{
    if (!(gfp & __GFP_IO))
        return;
    if (!blk_cgroup_congested() || !swap_avail_heads)
        return;
    // The first area swap would use that sits on a disk.
    spin_lock(&swap_avail_lock);
    struct swap_info_struct *si;
    plist_for_each_entry(si, &swap_avail_heads[0], avail_lists[0]) {
        if (si->bdev) {
            blkcg_schedule_throttle(si->bdev->bd_disk, true);
            break;
        }
    }
    spin_unlock(&swap_avail_lock);
}
