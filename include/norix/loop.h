#pragma once
// Loop devices: block devices whose contents are those of a backing file
// at a byte offset. The records below are an ABI: every offset is kept.
#include <norix/types.h>
#include <norix/blk-mq.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/rbtree.h>
#include <norix/spinlock.h>
#include <norix/timer.h>
#include <norix/workqueue.h>
#include <norix/fs.h>

#define LOOP_MAJOR 7
#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32

// Flags of a binding.
enum {
    LO_FLAGS_READ_ONLY = 1,
    LO_FLAGS_AUTOCLEAR = 4,
    LO_FLAGS_PARTSCAN = 8,
    LO_FLAGS_DIRECT_IO = 16,
};
#define LOOP_CONFIGURE_SETTABLE_FLAGS (LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN | LO_FLAGS_DIRECT_IO)
#define LOOP_SET_STATUS_SETTABLE_FLAGS (LO_FLAGS_AUTOCLEAR | LO_FLAGS_PARTSCAN)
#define LOOP_SET_STATUS_CLEARABLE_FLAGS (LO_FLAGS_AUTOCLEAR)

// Encryption types that older tools may still ask for.
#define LO_CRYPT_NONE 0
#define LO_CRYPT_XOR 1
#define LO_CRYPT_CRYPTOAPI 18

// Per-device ioctls.
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_CHANGE_FD 0x4C06
#define LOOP_SET_CAPACITY 0x4C07
#define LOOP_SET_DIRECT_IO 0x4C08
#define LOOP_SET_BLOCK_SIZE 0x4C09
#define LOOP_CONFIGURE 0x4C0A

// Control-device ioctls of /dev/loop-control.
#define LOOP_CTL_ADD 0x4C80
#define LOOP_CTL_REMOVE 0x4C81
#define LOOP_CTL_GET_FREE 0x4C82

// Device numbers in the records use the portable 32-bit encoding.
static inline u32 loop_encode_dev(dev_t dev)
{
    unsigned int major = dev >> 20, minor = dev & 0xFFFFF;
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

struct loop_info {
    int lo_number;
    u16 lo_device;
    u16 pad1;
    u32 lo_inode;
    u16 lo_rdevice;
    u16 pad2;
    s32 lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    unsigned char lo_encrypt_key[LO_KEY_SIZE];
    u32 lo_init[2];
    char reserved[4];
};
static_assert(sizeof(struct loop_info) == 140);

struct loop_info64 {
    u64 lo_device;
    u64 lo_inode;
    u64 lo_rdevice;
    u64 lo_offset;
    u64 lo_sizelimit;
    u32 lo_number;
    u32 lo_encrypt_type;
    u32 lo_encrypt_key_size;
    u32 lo_flags;
    u8 lo_file_name[LO_NAME_SIZE];
    u8 lo_crypt_name[LO_NAME_SIZE];
    u8 lo_encrypt_key[LO_KEY_SIZE];
    u64 lo_init[2];
};
static_assert(sizeof(struct loop_info64) == 232);

struct loop_config {
    u32 fd;
    u32 block_size;
    struct loop_info64 info;
    u64 __reserved[8];
};
static_assert(sizeof(struct loop_config) == 304);

enum {
    Lo_unbound,
    Lo_bound,
    Lo_rundown,
    Lo_deleting,
};

struct loop_device {
    int lo_number;
    loff_t lo_offset;
    loff_t lo_sizelimit;
    int lo_flags;
    char lo_file_name[LO_NAME_SIZE];

    struct file *lo_backing_file;
    struct block_device *lo_device;
    gfp_t old_gfp_mask;

    spinlock_t lo_lock;
    int lo_state;

    spinlock_t lo_work_lock;
    struct workqueue_struct *workqueue;
    struct work_struct rootcg_work;
    struct list_head rootcg_cmd_list;
    struct list_head idle_worker_list;
    struct rb_root worker_tree;
    struct timer_list timer;
    bool use_dio;
    bool sysfs_inited;

    struct request_queue *lo_queue;
    struct blk_mq_tag_set tag_set;
    struct gendisk *lo_disk;
    struct mutex lo_mutex;
    bool idr_visible;
};

struct loop_cmd {
    struct list_head list_entry;
    bool use_aio;
    atomic_t ref;
    long ret;
    struct kiocb iocb;
    struct bio_vec *bvec;
    struct cgroup_subsys_state *blkcg_css;
    struct cgroup_subsys_state *memcg_css;
};

// ---- what configuration and I/O share (drivers/block/loop*.cpp) ----

// The device size in 512-byte sectors of a file of isize bytes read from
// offset, up to sizelimit bytes (0: no limit).
static inline loff_t lo_calculate_size(loff_t offset, loff_t sizelimit, loff_t isize)
{
    loff_t loopsize = isize;
    if (offset > 0)
        loopsize -= offset;
    if (loopsize < 0)
        return 0;
    if (sizelimit > 0 && sizelimit < loopsize)
        loopsize = sizelimit;
    return loopsize >> 9;
}

static inline bool loop_block_size_valid(unsigned long bsize)
{
    return bsize >= 512 && bsize <= 4096 && !(bsize & (bsize - 1));
}

// Record checks and conversions (drivers/block/loop_status.cpp).
int loop_info64_check(const struct loop_info64 *info);
void loop_info64_from_old(const struct loop_info *info, struct loop_info64 *info64);
int loop_info64_to_old(const struct loop_info64 *info64, struct loop_info *info);

extern const struct blk_mq_ops loop_mq_ops;
void loop_rootcg_workfn(struct work_struct *work);
void loop_free_idle_workers_timer(struct timer_list *timer);
void loop_free_idle_workers(struct loop_device *lo, bool delete_all);
