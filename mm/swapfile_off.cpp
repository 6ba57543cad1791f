// Taking a swap area away: every page it holds is brought back (tmpfs
// pages, the pages of every address space holding its entries, pages held
// only by the swap cache), then everything swapon set up is released.
// Also /proc/swaps.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/rmap.h>
#include <norix/pagemap.h>
#include <norix/shmem_fs.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/seq_file.h>
#include <norix/proc_fs.h>
#include <norix/poll.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/percpu.h>
#include <norix/rcupdate.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/printk.h>
#include <asm/pgalloc.h>
#include "memory_internal.h"
#include "swap_internal.h"

static atomic_t proc_poll_event = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

void swap_proc_notify(void)
{
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
}

// Put back an area whose unuse pass failed.
void reinsert_swap_info(struct swap_info_struct *si)
{
    spin_lock(&swap_lock);
    spin_lock(&si->lock);
    setup_swap_info(si, si->prio, si->swap_map, si->cluster_info);
    _enable_swap_info(si);
    spin_unlock(&si->lock);
    spin_unlock(&swap_lock);
}

// Replace one swap entry of the area by the page read back. 1 when the
// entry was replaced.
static int unuse_pte(struct vm_area_struct *vma, pmdval_t *pmd, unsigned long addr, swp_entry_t entry,
                     struct folio *folio)
{
    struct page *page = &folio->page;
    spinlock_t *ptl;
    int ret = 1;

    pteval_t *pte = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
    if (unlikely(!pte || pte_swp_clear_exclusive(*pte) != swp_entry_to_pte(entry))) {
        ret = 0;
        goto out;
    }
    {
        pteval_t old = *pte;
        if (unlikely(!PageUptodate(page))) {
            // The read failed: the address gets a poisoned marker.
            dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
            set_user_pte(pte, make_pte_marker(PTE_MARKER_POISONED));
            swap_free(entry);
            ret = 0;
            goto out;
        }
        dec_mm_counter(vma->vm_mm, MM_SWAPENTS);
        inc_mm_counter(vma->vm_mm, MM_ANONPAGES);
        folio_get(folio);
        bool exclusive = pte_swp_exclusive(old);
        if (!folio_test_anon(folio)) {
            folio_add_new_anon_rmap(folio, vma, addr);
            if (!exclusive)
                ClearPageAnonExclusive(page);
        } else {
            page_add_anon_rmap(page, vma, addr, exclusive ? RMAP_EXCLUSIVE : RMAP_NONE);
        }
        pteval_t new_pte = pte_mkold(mk_pte(page, vma->vm_page_prot));
        if (!exclusive)
            new_pte = pte_wrprotect(new_pte);
        set_ptes(vma->vm_mm, addr, pte, new_pte, 1);
        swap_free(entry);
    }
out:
    if (pte)
        pte_unmap_unlock(pte, ptl);
    return ret;
}

static int unuse_pte_range(struct vm_area_struct *vma, pmdval_t *pmd, unsigned long addr, unsigned long end,
                           unsigned int type)
{
    for (; addr != end; addr += PAGE_SIZE) {
        pteval_t *pte = pte_offset_map(pmd, addr);
        if (!pte)
            return 0;
        pteval_t ptent = *pte;
        pte_unmap(pte);
        if (!is_swap_pte(ptent))
            continue;
        swp_entry_t entry = pte_to_swp_entry(ptent);
        if (swp_type(entry) != type)
            continue;
        unsigned long offset = swp_offset(entry);
        struct folio *folio = swap_cache_get_folio(entry, vma, addr);
        if (!folio) {
            struct vm_fault vmf = {};
            vmf.vma = vma;
            vmf.address = addr;
            vmf.real_address = addr;
            vmf.pmd = pmd;
            struct page *page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, &vmf);
            if (page)
                folio = page_folio(page);
        }
        if (!folio) {
            unsigned char swp_count = READ_ONCE(swap_info[type]->swap_map[offset]);
            if (swp_count == 0 || swp_count == SWAP_MAP_BAD)
                continue;
            return -ENOMEM;
        }
        folio_lock(folio);
        folio_wait_writeback(folio);
        int ret = unuse_pte(vma, pmd, addr, entry, folio);
        if (ret < 0) {
            folio_unlock(folio);
            folio_put(folio);
            return ret;
        }
        folio_free_swap(folio);
        folio_unlock(folio);
        folio_put(folio);
    }
    return 0;
}

static int unuse_vma(struct vm_area_struct *vma, unsigned int type)
{
    for (unsigned long addr = vma->vm_start; addr < vma->vm_end;) {
        unsigned long next = pmd_addr_end(addr, vma->vm_end);
        pmdval_t *pmd = mm_pmd(vma->vm_mm, addr);
        if (!pmd_none(pmd[0])) {
            int ret = unuse_pte_range(vma, pmd, addr, next, type);
            if (ret)
                return ret;
        }
        addr = next;
    }
    return 0;
}

static int unuse_mm(struct mm_struct *mm, unsigned int type)
{
    struct vm_area_struct *vma;
    int ret = 0;
    VMA_ITERATOR(vmi, mm, 0);

    mmap_read_lock(mm);
    for_each_vma(vmi, vma)
    {
        if (vma->anon_vma) {
            ret = unuse_vma(vma, type);
            if (ret)
                break;
        }
    }
    mmap_read_unlock(mm);
    return ret;
}

// The next slot at or after prev + 1 holding a reference; 0 at the end.
static unsigned int find_next_to_unuse(struct swap_info_struct *si, unsigned int prev)
{
    for (unsigned int i = prev + 1; i < si->max; i++) {
        unsigned char count = READ_ONCE(si->swap_map[i]);
        if (count && swap_count(count) != SWAP_MAP_BAD)
            return i;
    }
    return 0;
}

int try_to_unuse(unsigned int type)
{
    struct swap_info_struct *si = swap_info[type];
    int retval = 0;

    if (!READ_ONCE(si->inuse_pages))
        return 0;
retry:
    retval = shmem_unuse(type);
    if (retval)
        return retval;

    {
        struct mm_struct *prev_mm = &init_mm;
        mmget(prev_mm);
        spin_lock(&mmlist_lock);
        struct list_head *p = &init_mm.mmlist;
        while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (p = p->next) != &init_mm.mmlist) {
            struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
            if (!mmget_not_zero(mm))
                continue;
            spin_unlock(&mmlist_lock);
            mmput(prev_mm);
            prev_mm = mm;
            retval = unuse_mm(mm, type);
            if (retval) {
                mmput(prev_mm);
                return retval;
            }
            spin_lock(&mmlist_lock);
        }
        spin_unlock(&mmlist_lock);
        mmput(prev_mm);
    }

    {
        unsigned int i = 0;
        while (READ_ONCE(si->inuse_pages) && !signal_pending(current) && (i = find_next_to_unuse(si, i)) != 0) {
            swp_entry_t entry = swp_entry(type, i);
            struct folio *folio = filemap_get_folio(swap_address_space(entry), i);
            if (IS_ERR(folio))
                continue;
            // Still in the cache with nobody else referring to the slot
            // (or referred to from a place the walk passed): free it.
            folio_lock(folio);
            folio_wait_writeback(folio);
            folio_free_swap(folio);
            folio_unlock(folio);
            folio_put(folio);
        }
    }

    if (READ_ONCE(si->inuse_pages)) {
        if (!signal_pending(current))
            goto retry;
        return -EINTR;
    }
    return 0;
}

long sys_swapoff(const char *specialfile)
{
    struct swap_info_struct *p = nullptr;
    struct file *swap_file, *victim;
    struct address_space *mapping;
    struct inode *inode;
    unsigned char *swap_map;
    struct swap_cluster_info *cluster_info;
    unsigned int old_block_size;
    int err, found = 0;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct filename *pathname = getname(specialfile);
    if (IS_ERR(pathname))
        return PTR_ERR(pathname);
    victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
    err = PTR_ERR(victim);
    if (IS_ERR(victim))
        goto out;

    mapping = victim->f_mapping;
    spin_lock(&swap_lock);
    plist_for_each_entry(p, &swap_active_head, list)
    {
        if (p->flags & SWP_WRITEOK) {
            if (p->swap_file->f_mapping == mapping) {
                found = 1;
                break;
            }
        }
    }
    if (!found) {
        err = -EINVAL;
        spin_unlock(&swap_lock);
        goto out_dput;
    }
    if (!__vm_enough_memory(current->mm, p->pages, capable(CAP_SYS_ADMIN)))
        vm_unacct_memory(p->pages);
    else {
        err = -ENOMEM;
        spin_unlock(&swap_lock);
        goto out_dput;
    }
    spin_lock(&p->lock);
    del_from_avail_list(p);
    if (p->prio < 0) {
        // The areas after it move up one automatic priority.
        struct swap_info_struct *si;
        bool after = false;
        plist_for_each_entry(si, &swap_active_head, list)
        {
            if (si == p)
                after = true;
            if (!after || si == p)
                continue;
            si->prio++;
            si->list.prio--;
            if (si->avail_lists[0].prio != 1)
                si->avail_lists[0].prio--;
        }
        least_priority++;
    }
    plist_del(&p->list, &swap_active_head);
    atomic_long_sub(p->pages, &nr_swap_pages);
    total_swap_pages -= p->pages;
    p->flags &= ~SWP_WRITEOK;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);

    disable_swap_slots_cache_lock();
    current->signal->oom_flag_origin = true;
    err = try_to_unuse(p->type);
    current->signal->oom_flag_origin = false;
    if (err) {
        reinsert_swap_info(p);
        reenable_swap_slots_cache_unlock();
        goto out_dput;
    }
    reenable_swap_slots_cache_unlock();

    // No holder of the area may remain before its memory goes.
    percpu_ref_kill(&p->users);
    synchronize_rcu();
    wait_for_completion(&p->comp);
    flush_work(&p->discard_work);

    destroy_swap_extents(p);
    free_swap_continuations(p);
    if (!(p->flags & SWP_SOLIDSTATE))
        atomic_dec(&nr_rotate_swap);

    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    {
        bool any_inuse = false;
        for (unsigned type = 0; type < nr_swapfiles; type++)
            if (swap_info[type]->inuse_pages)
                any_inuse = true;
        if (!any_inuse) {
            spin_lock(&mmlist_lock);
            struct list_head *pos, *n;
            list_for_each_safe(pos, n, &init_mm.mmlist)
                list_del_init(pos);
            spin_unlock(&mmlist_lock);
        }
    }
    // Cut running scans short and wait for them.
    p->highest_bit = 0;
    while (p->flags >= SWP_SCANNING) {
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
        schedule_timeout_uninterruptible(1);
        spin_lock(&swap_lock);
        spin_lock(&p->lock);
    }
    swap_file = p->swap_file;
    old_block_size = p->old_block_size;
    p->swap_file = nullptr;
    p->max = 0;
    swap_map = p->swap_map;
    p->swap_map = nullptr;
    cluster_info = p->cluster_info;
    p->cluster_info = nullptr;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
    mutex_unlock(&swapon_mutex);
    free_percpu(p->percpu_cluster);
    p->percpu_cluster = nullptr;
    free_percpu(p->cluster_next_cpu);
    p->cluster_next_cpu = nullptr;
    vfree(swap_map);
    kvfree(cluster_info);
    exit_swap_address_space(p->type);

    inode = mapping->host;
    if (p->flags & SWP_BLKDEV) {
        set_blocksize(p->bdev, old_block_size);
        blkdev_put(p->bdev, p);
    }
    p->bdev = nullptr;
    inode_lock(inode);
    inode->i_flags &= ~S_SWAPFILE;
    inode_unlock(inode);
    filp_close(swap_file, nullptr);

    spin_lock(&swap_lock);
    p->flags = 0;
    spin_unlock(&swap_lock);
    swap_proc_notify();
    err = 0;

out_dput:
    filp_close(victim, nullptr);
out:
    putname(pathname);
    return err;
}

// /proc/swaps.

static void *swap_start(struct seq_file *swap, loff_t *pos)
{
    mutex_lock(&swapon_mutex);
    if (!*pos)
        return SEQ_START_TOKEN;
    loff_t l = *pos;
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}

static void *swap_next(struct seq_file *swap, void *v, loff_t *pos)
{
    unsigned type = v == SEQ_START_TOKEN ? 0 : ((struct swap_info_struct *)v)->type + 1;
    ++(*pos);
    for (; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        return si;
    }
    return nullptr;
}

static void swap_stop(struct seq_file *swap, void *v) { mutex_unlock(&swapon_mutex); }

static int swap_show(struct seq_file *swap, void *v)
{
    auto *si = (struct swap_info_struct *)v;
    if (si == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
        return 0;
    }
    unsigned long bytes = (unsigned long)si->pages << (PAGE_SHIFT - 10);
    unsigned long inuse = (unsigned long)READ_ONCE(si->inuse_pages) << (PAGE_SHIFT - 10);
    struct file *file = si->swap_file;
    int len = seq_file_path(swap, file, " \t\n\\");
    seq_printf(swap, "%*s%s\t%lu\t%s%lu\t%s%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", bytes, bytes < 10000000 ? "\t" : "",
               inuse, inuse < 10000000 ? "\t" : "", si->prio);
    return 0;
}

static const struct seq_operations swaps_op = {swap_start, swap_stop, swap_next, swap_show};

static int swaps_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    auto *seq = (struct seq_file *)file->private_data;
    seq->poll_event = atomic_read(&proc_poll_event);
    return 0;
}

static unsigned int swaps_poll(struct file *file, poll_table *wait)
{
    auto *seq = (struct seq_file *)file->private_data;
    poll_wait(file, &proc_poll_wait, wait);
    if (seq->poll_event != atomic_read(&proc_poll_event)) {
        seq->poll_event = atomic_read(&proc_poll_event);
        return EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
    }
    return EPOLLIN | EPOLLRDNORM;
}

static const struct proc_ops swaps_proc_ops = [] {
    struct proc_ops ops = {};
    ops.proc_flags = PROC_ENTRY_PERMANENT;
    ops.proc_open = swaps_open;
    ops.proc_read = seq_read;
    ops.proc_lseek = seq_lseek;
    ops.proc_release = seq_release;
    ops.proc_poll = swaps_poll;
    return ops;
}();

static int __init procswaps_init(void)
{
    proc_create("swaps", 0, nullptr, &swaps_proc_ops);
    return 0;
}
device_initcall(procswaps_init);
