#pragma once
// Disks, their block devices and partitions: the objects a block driver
// registers and the rest of the kernel opens, plus the partition-table
// parsers' shared state.
#include <norix/types.h>
#include <norix/kdev_t.h>
#include <norix/atomic.h>
#include <norix/spinlock.h>
#include <norix/mutex.h>
#include <norix/device.h>
#include <norix/kobject.h>
#include <norix/xarray.h>
#include <norix/list.h>
#include <norix/fs.h>
#include <norix/bio.h>

struct request_queue;
struct bio;
struct io_comp_batch;
struct module;
struct backing_dev_info;
struct timer_rand_state;
struct disk_events;
struct cdrom_device_info;
struct badblocks;
struct blk_independent_access_ranges;
struct hd_geometry;
struct pr_ops;
struct seq_file;
struct folio;

// Open modes of a block device.
typedef unsigned int blk_mode_t;
#define BLK_MODE_READ 1u
#define BLK_MODE_WRITE 2u
#define BLK_MODE_EXCL 4u        // exclusive open: a holder is given
#define BLK_MODE_NDELAY 8u      // do not wait for media
#define BLK_MODE_WRITE_IOCTL 16u // opened with access mode 3

// Per-CPU I/O counters of one block device.
enum stat_group {
    STAT_READ,
    STAT_WRITE,
    STAT_DISCARD,
    STAT_FLUSH,
    NR_STAT_GROUPS
};

struct disk_stats {
    u64 nsecs[NR_STAT_GROUPS];
    unsigned long sectors[NR_STAT_GROUPS];
    unsigned long ios[NR_STAT_GROUPS];
    unsigned long merges[NR_STAT_GROUPS];
    unsigned long io_ticks;
    long in_flight[2]; // reads, writes; bio-based devices only
};

struct partition_meta_info {
    char uuid[37];
    u8 volname[64];
};

struct block_device;
struct blk_holder_ops {
    void (*mark_dead)(struct block_device *bdev, bool surprise);
    int (*sync)(struct block_device *bdev);
};

struct block_device {
    sector_t bd_start_sect;
    sector_t bd_nr_sectors; // written only under bd_size_lock
    struct gendisk *bd_disk;
    struct request_queue *bd_queue;
    struct disk_stats *bd_stats; // per-CPU
    unsigned long bd_stamp;
    bool bd_read_only;
    u8 bd_partno;
    bool bd_write_holder;
    bool bd_has_submit_bio;
    dev_t bd_dev;
    atomic_t bd_openers;
    spinlock_t bd_size_lock;
    struct inode *bd_inode;
    void *bd_claiming;
    void *bd_holder;
    const struct blk_holder_ops *bd_holder_ops;
    struct mutex bd_holder_lock;
    int bd_fsfreeze_count;
    int bd_holders;
    struct kobject *bd_holder_dir;
    struct mutex bd_fsfreeze_mutex;
    struct super_block *bd_fsfreeze_sb;
    struct partition_meta_info *bd_meta_info;
    bool bd_ro_warned;
    struct device bd_device;
};

#define bdev_whole(_bdev) ((_bdev)->bd_disk->part0)
#define dev_to_bdev(device) container_of((device), struct block_device, bd_device)
#define bdev_kobj(_bdev) (&((_bdev)->bd_device.kobj))

struct bdev_handle {
    struct block_device *bdev;
    void *holder;
};

struct block_device_operations {
    void (*submit_bio)(struct bio *bio);
    int (*poll_bio)(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
    int (*open)(struct gendisk *disk, blk_mode_t mode);
    void (*release)(struct gendisk *disk);
    int (*ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned cmd, unsigned long arg);
    unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
    void (*unlock_native_capacity)(struct gendisk *disk);
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    int (*set_read_only)(struct block_device *bdev, bool ro);
    void (*free_disk)(struct gendisk *disk);
    void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long slot);
    int (*report_zones)(struct gendisk *disk, sector_t sector, unsigned int nr_zones, void *cb, void *data);
    char *(*devnode)(struct gendisk *disk, umode_t *mode);
    int (*get_unique_id)(struct gendisk *disk, u8 id[16], int type);
    struct module *owner;
    const struct pr_ops *pr_ops;
    int (*alternative_gpt_sector)(struct gendisk *disk, sector_t *sector);
};

// Capability flags of a disk.
#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_HIDDEN 2  // no device node, no partitions, no uevents
#define GENHD_FL_NO_PART 4 // never scan partitions

// State bits of a disk.
#define DISK_NEED_PART_SCAN 0
#define DISK_READ_ONLY 1
#define DISK_DEAD 2
#define DISK_NATIVE_CAPACITY 3
#define DISK_ADDED 4
#define DISK_SUPPRESS_PART_SCAN 5
#define DISK_OWNS_QUEUE 6

// Media events a driver can report.
#define DISK_EVENT_MEDIA_CHANGE 1u
#define DISK_EVENT_EJECT_REQUEST 2u
#define DISK_EVENT_FLAG_POLL 1u
#define DISK_EVENT_FLAG_UEVENT 2u
#define DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE 4u

#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256
#define BLOCK_EXT_MAJOR 259

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    unsigned short events;
    unsigned short event_flags;
    struct xarray part_tbl;
    struct block_device *part0;
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    struct bio_set bio_split;
    int flags;
    unsigned long state;
    struct mutex open_mutex;
    unsigned int open_partitions;
    struct backing_dev_info *bdi;
    struct kobject queue_kobj;
    struct kobject *slave_dir;
    struct list_head slave_bdevs;
    struct timer_rand_state *random;
    atomic_t sync_io;
    struct disk_events *ev;
    struct cdrom_device_info *cdi;
    int node_id;
    struct badblocks *bb;
    u64 diskseq;
    blk_mode_t open_mode;
    struct blk_independent_access_ranges *ia_ranges;
};

#define disk_to_dev(disk) (&((disk)->part0->bd_device))
#define dev_to_disk(device) (dev_to_bdev(device)->bd_disk)

static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0->bd_nr_sectors; }
static inline sector_t bdev_nr_sectors(struct block_device *bdev) { return bdev->bd_nr_sectors; }
static inline loff_t bdev_nr_bytes(struct block_device *bdev) { return (loff_t)bdev->bd_nr_sectors << 9; }
static inline dev_t disk_devt(struct gendisk *disk) { return disk->part0->bd_dev; }
static inline bool bdev_is_partition(struct block_device *bdev) { return bdev->bd_partno != 0; }
bool disk_live(struct gendisk *disk);
bool get_disk_ro(struct gendisk *disk);
bool bdev_read_only(struct block_device *bdev);
bool disk_has_partscan(struct gendisk *disk);

extern const struct device_type disk_type;
extern const struct device_type part_type;
extern const struct class_ block_class;
extern struct kobject *block_depr;

// Disks.
struct gendisk *__alloc_disk_node(struct request_queue *q, int node_id);
struct gendisk *__blk_alloc_disk(int node);
[[nodiscard]] int device_add_disk(struct device *parent, struct gendisk *disk,
                                  const struct attribute_group **groups);
static inline int add_disk(struct gendisk *disk) { return device_add_disk(nullptr, disk, nullptr); }
void del_gendisk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
void invalidate_disk(struct gendisk *disk);
void set_capacity(struct gendisk *disk, sector_t sectors);
bool set_capacity_and_notify(struct gendisk *disk, sector_t sectors);
void set_disk_ro(struct gendisk *disk, bool read_only);
int __register_blkdev(unsigned int major, const char *name, void (*probe)(dev_t devt));
static inline int register_blkdev(unsigned int major, const char *name) { return __register_blkdev(major, name, nullptr); }
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, long offset);
void blk_request_module(dev_t devt);
int blk_alloc_ext_minor(void);
void blk_free_ext_minor(unsigned int minor);
dev_t part_devt(struct gendisk *disk, u8 partno);
void disk_uevent(struct gendisk *disk, enum kobject_action action);
int disk_scan_partitions(struct gendisk *disk, blk_mode_t mode);
void blk_mark_disk_dead(struct gendisk *disk);
void inc_diskseq(struct gendisk *disk);
void disk_unlock_native_capacity(struct gendisk *disk);

// Media changes (block/disk-events.cpp): a driver's open asks whether the
// medium changed; a driver that changes it itself announces it.
bool disk_check_media_change(struct gendisk *disk);
void disk_force_media_change(struct gendisk *disk);
// The root device at start-up: "root=" text to device number, and the
// listing shown when no root could be mounted.
int early_lookup_bdev(const char *name, dev_t *devt);
void printk_all_partitions(void);
dev_t blk_lookup_devt(const char *name, int partno);

// Block devices.
struct block_device *bdev_alloc(struct gendisk *disk, u8 partno);
void bdev_add(struct block_device *bdev, dev_t dev);
void bdev_set_nr_sectors(struct block_device *bdev, sector_t sectors);
struct block_device *blkdev_get_no_open(dev_t dev);
void blkdev_put_no_open(struct block_device *bdev);
int lookup_bdev(const char *pathname, dev_t *dev);
struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops);
struct block_device *blkdev_get_by_path(const char *path, blk_mode_t mode, void *holder,
                                        const struct blk_holder_ops *hops);
struct bdev_handle *bdev_open_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops);
struct bdev_handle *bdev_open_by_path(const char *path, blk_mode_t mode, void *holder,
                                      const struct blk_holder_ops *hops);
void blkdev_put(struct block_device *bdev, void *holder);
void bdev_release(struct bdev_handle *handle);
int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops);
void bd_abort_claiming(struct block_device *bdev, void *holder);
int truncate_bdev_range(struct block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
int sync_blockdev(struct block_device *bdev);
int sync_blockdev_nowait(struct block_device *bdev);
int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend);

// Flushing the volatile cache, discarding, zeroing and erasing ranges.
#define BLKDEV_ZERO_NOUNMAP (1 << 0)
#define BLKDEV_ZERO_NOFALLBACK (1 << 1)
int blkdev_issue_flush(struct block_device *bdev);
int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                           struct bio **biop);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);
int __blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                           struct bio **biop, unsigned flags);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned flags);
int blkdev_issue_secure_erase(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp);
void invalidate_bdev(struct block_device *bdev);
void sync_bdevs(bool wait);
long nr_blockdev_pages(void);
int freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev);
void bdev_mark_dead(struct block_device *bdev, bool surprise);
void kill_bdev(struct block_device *bdev);
void bdev_cache_init(void);
struct block_device *I_BDEV(struct inode *inode);
// The magic of the block-device file system, whose inodes cache the disks.
#define BDEVFS_MAGIC 0x62646576

// Partitions.
#define PART_FLAG_RAID 1
#define PART_FLAG_WHOLEDISK 2

struct parsed_partition {
    sector_t from;
    sector_t size; // 0: slot empty
    int flags;
    bool has_info;
    struct partition_meta_info info;
};

struct parsed_partitions {
    struct gendisk *disk;
    char name[32];
    struct parsed_partition *parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char *pp_buf;
};

// A sector read through the whole disk's page cache: the folio stays
// referenced until put_dev_sector.
struct Sector {
    struct folio *v;
};

void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p);
void put_dev_sector(Sector p);
void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);
int bdev_disk_changed(struct gendisk *disk, bool invalidate);
struct block_device *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                   struct partition_meta_info *info);
int bdev_add_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
int bdev_del_partition(struct gendisk *disk, int partno);
int bdev_resize_partition(struct gendisk *disk, int partno, sector_t start, sector_t length);
void drop_partition(struct block_device *part);
void delete_partition(struct block_device *part);
struct parsed_partitions *check_partition(struct gendisk *disk);
int msdos_partition(struct parsed_partitions *state);
int efi_partition(struct parsed_partitions *state);
int cmdline_partition(struct parsed_partitions *state);

// Statistics.
void part_stat_read_all(struct block_device *part, struct disk_stats *stat);
unsigned int part_in_flight(struct block_device *part);
void update_io_ticks(struct block_device *part, unsigned long now, bool end);
void free_partitions(struct parsed_partitions *state);
