#pragma once
// What the swap files share among themselves.
#include <norix/swapfile.h>
#include <norix/fs.h>
#include <norix/blkdev.h>

// Discard a range of sectors of a device.
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);

// The block cgroup I/O controller: whether the current task's cgroup is
// congested, and a throttle of the task against a disk on its way back to
// user mode.
struct gendisk;
bool blk_cgroup_congested(void);
void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay);

// Size of the area's file or device in pages.
static inline unsigned long swap_area_pages(struct swap_info_struct *si, struct inode *inode)
{
    if (S_ISBLK(inode->i_mode))
        return si->bdev ? (unsigned long)(bdev_nr_bytes(si->bdev) >> PAGE_SHIFT) : 0;
    return (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
}

long do_swapon(struct file *swap_file, const char *name, int swap_flags);
int sio_pool_init(void);
void reinsert_swap_info(struct swap_info_struct *si);
void swap_count_continued_free(struct swap_info_struct *si);
int scan_swap_map_slots(struct swap_info_struct *si, unsigned char usage, int nr, swp_entry_t slots[]);
void swap_do_scheduled_discard(struct swap_info_struct *si);
unsigned char __swap_entry_free_locked(struct swap_info_struct *si, unsigned long offset, unsigned char usage);
void drain_slots_caches(void);
static inline unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_HAS_CACHE; }
