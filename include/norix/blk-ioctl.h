#pragma once
// The generic block-device ioctls: their numbers on this 32-bit build, the
// records they take, and the argument checks of the range commands.
#include <norix/types.h>

struct block_device;

#define BLKROSET 0x125D
#define BLKROGET 0x125E
#define BLKRRPART 0x125F
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKFRASET 0x1264
#define BLKFRAGET 0x1265
#define BLKSECTSET 0x1266
#define BLKSECTGET 0x1267
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKBSZGET 0x80041270
#define BLKBSZSET 0x40041271
#define BLKGETSIZE64 0x80041272
#define BLKTRACESETUP 0xC0481273
#define BLKTRACESTART 0x1274
#define BLKTRACESTOP 0x1275
#define BLKTRACETEARDOWN 0x1276
#define BLKDISCARD 0x1277
#define BLKIOMIN 0x1278
#define BLKIOOPT 0x1279
#define BLKALIGNOFF 0x127A
#define BLKPBSZGET 0x127B
#define BLKDISCARDZEROES 0x127C
#define BLKSECDISCARD 0x127D
#define BLKROTATIONAL 0x127E
#define BLKZEROOUT 0x127F
#define BLKGETDISKSEQ 0x80081280
#define BLKREPORTZONE 0xC0101282
#define BLKRESETZONE 0x40101283
#define BLKGETZONESZ 0x80041284
#define BLKGETNRZONES 0x80041285
#define BLKOPENZONE 0x40101286
#define BLKCLOSEZONE 0x40101287
#define BLKFINISHZONE 0x40101288
#define HDIO_GETGEO 0x0301

#define IOC_PR_REGISTER 0x401870C8
#define IOC_PR_RESERVE 0x401070C9
#define IOC_PR_RELEASE 0x401070CA
#define IOC_PR_PREEMPT 0x401870CB
#define IOC_PR_PREEMPT_ABORT 0x401870CC
#define IOC_PR_CLEAR 0x401070CD

#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3

#define PR_FL_IGNORE_KEY (1 << 0)

struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    void *data;
};

struct blkpg_partition {
    long long start;
    long long length;
    int pno;
    char devname[64];
    char volname[64];
};

enum pr_type {
    PR_WRITE_EXCLUSIVE = 1,
    PR_EXCLUSIVE_ACCESS = 2,
    PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
    PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
    PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
    PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};

struct pr_registration {
    u64 old_key;
    u64 new_key;
    u32 flags;
    u32 __pad;
};

struct pr_reservation {
    u64 key;
    u32 type;
    u32 flags;
};

struct pr_preempt {
    u64 old_key;
    u64 new_key;
    u32 type;
    u32 flags;
};

struct pr_clear {
    u64 key;
    u32 flags;
    u32 __pad;
};

struct pr_keys;
struct pr_held_reservation;

struct pr_ops {
    int (*pr_register)(struct block_device *bdev, u64 old_key, u64 new_key, u32 flags);
    int (*pr_reserve)(struct block_device *bdev, u64 key, enum pr_type type, u32 flags);
    int (*pr_release)(struct block_device *bdev, u64 key, enum pr_type type);
    int (*pr_preempt)(struct block_device *bdev, u64 old_key, u64 new_key, enum pr_type type, bool abort);
    int (*pr_clear)(struct block_device *bdev, u64 key);
    int (*pr_read_keys)(struct block_device *bdev, struct pr_keys *keys);
    int (*pr_read_reservation)(struct block_device *bdev, struct pr_held_reservation *rsv);
};

// A discard range: 512-aligned, not wrapping, within the device.
static inline bool blk_discard_range_ok(u64 start, u64 len, u64 dev_size)
{
    if ((start | len) & 511)
        return false;
    u64 end;
    if (__builtin_add_overflow(start, len, &end))
        return false;
    return end <= dev_size;
}

// A zero-out range: as discard, and never empty.
static inline bool blk_zeroout_range_ok(u64 start, u64 len, u64 dev_size)
{
    if ((start | len) & 511)
        return false;
    u64 end = start + len - 1;
    return end < dev_size && end >= start;
}

// A partition given in bytes: positive, not wrapping, whole blocks.
static inline bool blkpg_range_ok(long long start, long long length, unsigned int lbs)
{
    long long end;
    if (start < 0 || length <= 0 || __builtin_add_overflow(start, length, &end))
        return false;
    return !((unsigned long long)start & (lbs - 1)) && !((unsigned long long)length & (lbs - 1));
}

// The read-ahead ioctls count 512-byte sectors, the disk 4 KiB pages; both
// conversions wrap in 32 bits as the interface always did.
static inline unsigned long blk_ra_pages_from_sectors(unsigned long arg) { return (u32)(arg * 512) / 4096; }
static inline long blk_ra_sectors_from_pages(unsigned long pages) { return (long)((u32)(pages * 4096) / 512); }

long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
