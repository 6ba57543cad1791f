#pragma once
// What the swap files share among themselves, and the block-device calls
// they make.
#include <norix/swapfile.h>
#include <norix/fs.h>

// Block devices (the block layer's interface).
typedef unsigned int blk_mode_t;
#define BLK_OPEN_READ (1u << 0)
#define BLK_OPEN_WRITE (1u << 1)
struct blk_holder_ops;
struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops);
void blkdev_put(struct block_device *bdev, void *holder);
unsigned int block_size(struct block_device *bdev);
int set_blocksize(struct block_device *bdev, int size);
bool bdev_nonrot(struct block_device *bdev);
bool bdev_stable_writes(struct block_device *bdev);
bool bdev_synchronous(struct block_device *bdev);
unsigned int bdev_max_discard_sectors(struct block_device *bdev);
loff_t bdev_nr_bytes(struct block_device *bdev);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);
void bdev_swap_slot_free_notify(struct block_device *bdev, unsigned long offset);
dev_t bdev_dev(struct block_device *bdev);
// One folio read or written at a sector of a device; done() runs with the
// result when the request completes (at once when wait is set).
int swap_bdev_submit(struct block_device *bdev, sector_t sector, bool write, unsigned int opf, struct folio *folio,
                     bool wait, void (*done)(struct folio *folio, int error, struct block_device *bdev,
                                             sector_t sector));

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
