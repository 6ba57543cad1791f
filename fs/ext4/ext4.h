#pragma once
// ext4: on-disk structures (little-endian throughout), the in-memory volume
// and inode, feature tests, and the entry points shared by the ext4 sources.
#include <norix/types.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/buffer_head.h>
#include <norix/byteorder.h>
#include <norix/percpu_counter.h>
#include <norix/ratelimit.h>
#include <norix/rbtree.h>
#include <norix/rwsem.h>
#include <norix/spinlock.h>
#include <norix/rwlock.h>
#include <norix/mutex.h>
#include <norix/err.h>
#include <norix/jbd2.h>
#include <norix/timer.h>
#include <norix/shrinker.h>
#include <norix/list.h>
#include <norix/workqueue.h>

struct journal_s;
typedef struct journal_s journal_t;
struct ext4_journal_trigger;
struct jbd2_inode;
struct crypto_shash;
struct proc_dir_entry;
struct kstatfs;
struct seq_file;
struct readahead_control;

typedef u64 ext4_fsblk_t;  // physical block
typedef u32 ext4_lblk_t;   // logical block of a file
typedef u32 ext4_group_t;  // group number
typedef s32 ext4_grpblk_t; // block or cluster offset inside a group
typedef u32 ext4_fsblk32_t;

#define EXT4_SUPER_MAGIC 0xEF53
#define EXT4_MIN_BLOCK_SIZE 1024
#define EXT4_MAX_BLOCK_LOG_SIZE 16
#define EXT4_MIN_BLOCK_LOG_SIZE 10
#define EXT4_MAX_CLUSTER_LOG_SIZE 30
#define EXT4_MIN_DESC_SIZE 32
#define EXT4_MIN_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE EXT4_MIN_BLOCK_SIZE
#define EXT4_GOOD_OLD_INODE_SIZE 128
#define EXT4_GOOD_OLD_FIRST_INO 11
#define EXT4_GOOD_OLD_REV 0
#define EXT4_DYNAMIC_REV 1
#define EXT4_MAX_SUPP_REV EXT4_DYNAMIC_REV
#define EXT4_NDIR_BLOCKS 12
#define EXT4_IND_BLOCK EXT4_NDIR_BLOCKS
#define EXT4_DIND_BLOCK (EXT4_IND_BLOCK + 1)
#define EXT4_TIND_BLOCK (EXT4_DIND_BLOCK + 1)
#define EXT4_N_BLOCKS (EXT4_TIND_BLOCK + 1)
#define EXT4_ROOT_INO 2
#define EXT4_BOOT_LOADER_INO 5
#define EXT4_JOURNAL_INO 8
#define EXT4_DFL_MAX_MNT_COUNT 20
#define EXT4_OS_HURD 1
#define EXT4_CRC32C_CHKSUM 1
#define EXT4_LABEL_MAX 16

// Mount state (s_state and s_mount_state).
#define EXT4_VALID_FS 0x0001
#define EXT4_ERROR_FS 0x0002
#define EXT4_ORPHAN_FS 0x0004
#define EXT4_FC_REPLAY 0x0020

// Reaction to errors (s_errors).
#define EXT4_ERRORS_CONTINUE 1
#define EXT4_ERRORS_RO 2
#define EXT4_ERRORS_PANIC 3
#define EXT4_ERRORS_DEFAULT EXT4_ERRORS_CONTINUE

#define EXT2_FLAGS_SIGNED_HASH 0x0001
#define EXT2_FLAGS_UNSIGNED_HASH 0x0002

// Default mount options (s_default_mount_opts).
#define EXT4_DEFM_DEBUG 0x0001
#define EXT4_DEFM_BSDGROUPS 0x0002
#define EXT4_DEFM_XATTR_USER 0x0004
#define EXT4_DEFM_ACL 0x0008
#define EXT4_DEFM_UID16 0x0010
#define EXT4_DEFM_JMODE 0x0060
#define EXT4_DEFM_JMODE_DATA 0x0020
#define EXT4_DEFM_JMODE_ORDERED 0x0040
#define EXT4_DEFM_JMODE_WBACK 0x0060
#define EXT4_DEFM_NOBARRIER 0x0100
#define EXT4_DEFM_BLOCK_VALIDITY 0x0200
#define EXT4_DEFM_DISCARD 0x0400
#define EXT4_DEFM_NODELALLOC 0x0800

struct ext4_super_block {
    __le32 s_inodes_count;
    __le32 s_blocks_count_lo;
    __le32 s_r_blocks_count_lo;
    __le32 s_free_blocks_count_lo;
    __le32 s_free_inodes_count;
    __le32 s_first_data_block;
    __le32 s_log_block_size;
    __le32 s_log_cluster_size;
    __le32 s_blocks_per_group;
    __le32 s_clusters_per_group;
    __le32 s_inodes_per_group;
    __le32 s_mtime;
    __le32 s_wtime;
    __le16 s_mnt_count;
    __le16 s_max_mnt_count;
    __le16 s_magic;
    __le16 s_state;
    __le16 s_errors;
    __le16 s_minor_rev_level;
    __le32 s_lastcheck;
    __le32 s_checkinterval;
    __le32 s_creator_os;
    __le32 s_rev_level;
    __le16 s_def_resuid;
    __le16 s_def_resgid;
    __le32 s_first_ino;
    __le16 s_inode_size;
    __le16 s_block_group_nr;
    __le32 s_feature_compat;
    __le32 s_feature_incompat;
    __le32 s_feature_ro_compat;
    u8 s_uuid[16];
    char s_volume_name[EXT4_LABEL_MAX];
    char s_last_mounted[64];
    __le32 s_algorithm_usage_bitmap;
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    __le16 s_reserved_gdt_blocks;
    u8 s_journal_uuid[16];
    __le32 s_journal_inum;
    __le32 s_journal_dev;
    __le32 s_last_orphan;
    __le32 s_hash_seed[4];
    u8 s_def_hash_version;
    u8 s_jnl_backup_type;
    __le16 s_desc_size;
    __le32 s_default_mount_opts;
    __le32 s_first_meta_bg;
    __le32 s_mkfs_time;
    __le32 s_jnl_blocks[17];
    __le32 s_blocks_count_hi;
    __le32 s_r_blocks_count_hi;
    __le32 s_free_blocks_count_hi;
    __le16 s_min_extra_isize;
    __le16 s_want_extra_isize;
    __le32 s_flags;
    __le16 s_raid_stride;
    __le16 s_mmp_update_interval;
    __le64 s_mmp_block;
    __le32 s_raid_stripe_width;
    u8 s_log_groups_per_flex;
    u8 s_checksum_type;
    u8 s_encryption_level;
    u8 s_reserved_pad;
    __le64 s_kbytes_written;
    __le32 s_snapshot_inum;
    __le32 s_snapshot_id;
    __le64 s_snapshot_r_blocks_count;
    __le32 s_snapshot_list;
    __le32 s_error_count;
    __le32 s_first_error_time;
    __le32 s_first_error_ino;
    __le64 s_first_error_block;
    u8 s_first_error_func[32];
    __le32 s_first_error_line;
    __le32 s_last_error_time;
    __le32 s_last_error_ino;
    __le32 s_last_error_line;
    __le64 s_last_error_block;
    u8 s_last_error_func[32];
    u8 s_mount_opts[64];
    __le32 s_usr_quota_inum;
    __le32 s_grp_quota_inum;
    __le32 s_overhead_clusters;
    __le32 s_backup_bgs[2];
    u8 s_encrypt_algos[4];
    u8 s_encrypt_pw_salt[16];
    __le32 s_lpf_ino;
    __le32 s_prj_quota_inum;
    __le32 s_checksum_seed;
    u8 s_wtime_hi;
    u8 s_mtime_hi;
    u8 s_mkfs_time_hi;
    u8 s_lastcheck_hi;
    u8 s_first_error_time_hi;
    u8 s_last_error_time_hi;
    u8 s_first_error_errcode;
    u8 s_last_error_errcode;
    __le16 s_encoding;
    __le16 s_encoding_flags;
    __le32 s_orphan_file_inum;
    __le32 s_reserved[94];
    __le32 s_checksum;
};
static_assert(sizeof(struct ext4_super_block) == 1024);

// Feature bits.
#define EXT4_FEATURE_COMPAT_DIR_PREALLOC 0x0001
#define EXT4_FEATURE_COMPAT_IMAGIC_INODES 0x0002
#define EXT4_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define EXT4_FEATURE_COMPAT_EXT_ATTR 0x0008
#define EXT4_FEATURE_COMPAT_RESIZE_INODE 0x0010
#define EXT4_FEATURE_COMPAT_DIR_INDEX 0x0020
#define EXT4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define EXT4_FEATURE_COMPAT_FAST_COMMIT 0x0400
#define EXT4_FEATURE_COMPAT_STABLE_INODES 0x0800
#define EXT4_FEATURE_COMPAT_ORPHAN_FILE 0x1000

#define EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT4_FEATURE_RO_COMPAT_BTREE_DIR 0x0004
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define EXT4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define EXT4_FEATURE_RO_COMPAT_READONLY 0x1000
#define EXT4_FEATURE_RO_COMPAT_PROJECT 0x2000
#define EXT4_FEATURE_RO_COMPAT_VERITY 0x8000
#define EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT 0x10000

#define EXT4_FEATURE_INCOMPAT_COMPRESSION 0x0001
#define EXT4_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT4_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT4_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define EXT4_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT4_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT4_FEATURE_INCOMPAT_MMP 0x0100
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT4_FEATURE_INCOMPAT_EA_INODE 0x0400
#define EXT4_FEATURE_INCOMPAT_CSUM_SEED 0x2000
#define EXT4_FEATURE_INCOMPAT_LARGEDIR 0x4000
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define EXT4_FEATURE_INCOMPAT_ENCRYPT 0x10000
#define EXT4_FEATURE_INCOMPAT_CASEFOLD 0x20000

// Bits this build knows: anything else refuses the mount (incompat) or a
// read-write mount (ro_compat).
#define EXT4_FEATURE_INCOMPAT_SUPP 0x0003E7D6u
#define EXT4_FEATURE_RO_COMPAT_SUPP 0x0001A77Fu
#define EXT2_FEATURE_INCOMPAT_SUPP (EXT4_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_META_BG)
#define EXT3_FEATURE_INCOMPAT_SUPP \
    (EXT4_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_RECOVER | EXT4_FEATURE_INCOMPAT_META_BG)
#define EXT2_FEATURE_RO_COMPAT_SUPP 0x0007u

// Group descriptor; the 32-byte form stops at bg_checksum.
struct ext4_group_desc {
    __le32 bg_block_bitmap_lo;
    __le32 bg_inode_bitmap_lo;
    __le32 bg_inode_table_lo;
    __le16 bg_free_blocks_count_lo;
    __le16 bg_free_inodes_count_lo;
    __le16 bg_used_dirs_count_lo;
    __le16 bg_flags;
    __le32 bg_exclude_bitmap_lo;
    __le16 bg_block_bitmap_csum_lo;
    __le16 bg_inode_bitmap_csum_lo;
    __le16 bg_itable_unused_lo;
    __le16 bg_checksum;
    __le32 bg_block_bitmap_hi;
    __le32 bg_inode_bitmap_hi;
    __le32 bg_inode_table_hi;
    __le16 bg_free_blocks_count_hi;
    __le16 bg_free_inodes_count_hi;
    __le16 bg_used_dirs_count_hi;
    __le16 bg_itable_unused_hi;
    __le32 bg_exclude_bitmap_hi;
    __le16 bg_block_bitmap_csum_hi;
    __le16 bg_inode_bitmap_csum_hi;
    u32 bg_reserved;
};
static_assert(sizeof(struct ext4_group_desc) == 64);

#define EXT4_BG_INODE_UNINIT 0x0001
#define EXT4_BG_BLOCK_UNINIT 0x0002
#define EXT4_BG_INODE_ZEROED 0x0004

struct flex_groups {
    atomic64_t free_clusters;
    atomic_t free_inodes;
    atomic_t used_dirs;
};

// Eight group locks, group g taking lock g mod 8, each on its own line.
#define NR_BG_LOCKS 8
struct bgl_lock {
    spinlock_t lock;
} __attribute__((aligned(64)));
struct blockgroup_lock {
    struct bgl_lock locks[NR_BG_LOCKS];
};

// On-disk inode: the 128-byte base and the extra fields behind it.
struct ext4_inode {
    __le16 i_mode;
    __le16 i_uid;
    __le32 i_size_lo;
    __le32 i_atime;
    __le32 i_ctime;
    __le32 i_mtime;
    __le32 i_dtime;
    __le16 i_gid;
    __le16 i_links_count;
    __le32 i_blocks_lo;
    __le32 i_flags;
    __le32 l_i_version;
    __le32 i_block[EXT4_N_BLOCKS];
    __le32 i_generation;
    __le32 i_file_acl_lo;
    __le32 i_size_high;
    __le32 i_obso_faddr;
    __le16 l_i_blocks_high;
    __le16 l_i_file_acl_high;
    __le16 l_i_uid_high;
    __le16 l_i_gid_high;
    __le16 l_i_checksum_lo;
    __le16 l_i_reserved;
    __le16 i_extra_isize;
    __le16 i_checksum_hi;
    __le32 i_ctime_extra;
    __le32 i_mtime_extra;
    __le32 i_atime_extra;
    __le32 i_crtime;
    __le32 i_crtime_extra;
    __le32 i_version_hi;
    __le32 i_projid;
};
static_assert(sizeof(struct ext4_inode) == 160);

// Does the extra field end within 128 + i_extra_isize?
#define EXT4_INODE_FITS(field, extra_isize) \
    (__builtin_offsetof(struct ext4_inode, field) + sizeof(((struct ext4_inode *)0)->field) <= \
     EXT4_GOOD_OLD_INODE_SIZE + (unsigned)(extra_isize))

// Inode flag bit numbers.
enum {
    EXT4_INODE_SECRM = 0,
    EXT4_INODE_UNRM = 1,
    EXT4_INODE_COMPR = 2,
    EXT4_INODE_SYNC = 3,
    EXT4_INODE_IMMUTABLE = 4,
    EXT4_INODE_APPEND = 5,
    EXT4_INODE_NODUMP = 6,
    EXT4_INODE_NOATIME = 7,
    EXT4_INODE_DIRTY = 8,
    EXT4_INODE_COMPRBLK = 9,
    EXT4_INODE_NOCOMPR = 10,
    EXT4_INODE_ENCRYPT = 11,
    EXT4_INODE_INDEX = 12,
    EXT4_INODE_IMAGIC = 13,
    EXT4_INODE_JOURNAL_DATA = 14,
    EXT4_INODE_NOTAIL = 15,
    EXT4_INODE_DIRSYNC = 16,
    EXT4_INODE_TOPDIR = 17,
    EXT4_INODE_HUGE_FILE = 18,
    EXT4_INODE_EXTENTS = 19,
    EXT4_INODE_VERITY = 20,
    EXT4_INODE_EA_INODE = 21,
    EXT4_INODE_DAX = 25,
    EXT4_INODE_INLINE_DATA = 28,
    EXT4_INODE_PROJINHERIT = 29,
    EXT4_INODE_CASEFOLD = 30,
    EXT4_INODE_RESERVED = 31,
};
#define EXT4_EXTENTS_FL (1u << EXT4_INODE_EXTENTS)
#define EXT4_INDEX_FL (1u << EXT4_INODE_INDEX)
#define EXT4_INLINE_DATA_FL (1u << EXT4_INODE_INLINE_DATA)
#define EXT4_HUGE_FILE_FL (1u << EXT4_INODE_HUGE_FILE)
#define EXT4_EA_INODE_FL (1u << EXT4_INODE_EA_INODE)

// Inode state bit numbers (i_state_flags).
enum {
    EXT4_STATE_NEW = 0,
    EXT4_STATE_XATTR = 1,
    EXT4_STATE_NO_EXPAND = 2,
    EXT4_STATE_DA_ALLOC_CLOSE = 3,
    EXT4_STATE_EXT_MIGRATE = 4,
    EXT4_STATE_NEWENTRY = 5,
    EXT4_STATE_MAY_INLINE_DATA = 6,
    EXT4_STATE_EXT_PRECACHED = 7,
    EXT4_STATE_LUSTRE_EA_INODE = 8,
    EXT4_STATE_VERITY_IN_PROGRESS = 9,
    EXT4_STATE_FC_COMMITTING = 10,
    EXT4_STATE_ORPHAN_FILE = 11,
};

// Flags of __ext4_iget.
typedef enum {
    EXT4_IGET_NORMAL = 0,
    EXT4_IGET_SPECIAL = 0x0001,
    EXT4_IGET_HANDLE = 0x0002,
    EXT4_IGET_BAD = 0x0004,
    EXT4_IGET_EA_INODE = 0x0008,
} ext4_iget_flags;

struct ext4_iloc {
    struct buffer_head *bh;
    unsigned long offset;
    ext4_group_t block_group;
};

// Extent tree nodes.
#define EXT4_EXT_MAGIC 0xF30A
#define EXT4_EXT_INIT_LEN_MAX (1u << 15)
#define EXT4_EXT_UNWRIT_LEN_MAX (EXT4_EXT_INIT_LEN_MAX - 1)
#define EXT4_EXTENT_DEPTH_MAX 5
#define EXT4_EXT_BLOCKS_END 0xFFFFFFFFu
#define EXT4_EX_NOCACHE 0x40000000
#define EXT4_EX_RECACHE 0x20000000
#define EXT4_EX_NOFAIL 0x10000000

struct ext4_extent_header {
    __le16 eh_magic;
    __le16 eh_entries;
    __le16 eh_max;
    __le16 eh_depth;
    __le32 eh_generation;
};
struct ext4_extent {
    __le32 ee_block;
    __le16 ee_len;
    __le16 ee_start_hi;
    __le32 ee_start_lo;
};
struct ext4_extent_idx {
    __le32 ei_block;
    __le32 ei_leaf_lo;
    __le16 ei_leaf_hi;
    u16 ei_unused;
};
struct ext4_extent_tail {
    __le32 et_checksum;
};
static_assert(sizeof(struct ext4_extent) == 12 && sizeof(struct ext4_extent_idx) == 12);

// One level of a root-to-leaf path through an extent tree.
struct ext4_ext_path {
    ext4_fsblk_t p_block;
    u16 p_depth;
    u16 p_maxdepth;
    struct ext4_extent *p_ext;
    struct ext4_extent_idx *p_idx;
    struct ext4_extent_header *p_hdr;
    struct buffer_head *p_bh;
};

// Directory entries.
#define EXT4_NAME_LEN 255
struct ext4_dir_entry_2 {
    __le32 inode;
    __le16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT4_NAME_LEN];
};
// The last 12 bytes of a checksummed directory block.
struct ext4_dir_entry_tail {
    __le32 det_reserved_zero1;
    __le16 det_rec_len; // 12
    u8 det_reserved_zero2;
    u8 det_reserved_ft; // 0xDE
    __le32 det_checksum;
};
#define EXT4_FT_UNKNOWN 0
#define EXT4_FT_REG_FILE 1
#define EXT4_FT_DIR 2
#define EXT4_FT_CHRDEV 3
#define EXT4_FT_BLKDEV 4
#define EXT4_FT_FIFO 5
#define EXT4_FT_SOCK 6
#define EXT4_FT_SYMLINK 7
#define EXT4_FT_MAX 8
#define EXT4_FT_DIR_CSUM 0xDE
#define EXT4_DIR_PAD 4
#define EXT4_DIR_ROUND (EXT4_DIR_PAD - 1)
#define EXT4_DIR_REC_LEN(name_len) (((name_len) + 8 + EXT4_DIR_ROUND) & ~EXT4_DIR_ROUND)
#define EXT4_MAX_REC_LEN ((1 << 16) - 1)

// Block-mapping request.
struct ext4_map_blocks {
    ext4_fsblk_t m_pblk;
    ext4_lblk_t m_lblk;
    unsigned int m_len;
    unsigned int m_flags;
};
#define EXT4_MAP_NEW 0x0020 // BH_New
#define EXT4_MAP_MAPPED 0x0010 // BH_Mapped
#define EXT4_MAP_UNWRITTEN 0x0800
#define EXT4_MAP_BOUNDARY 0x0200
#define EXT4_MAP_FLAGS (EXT4_MAP_NEW | EXT4_MAP_MAPPED | EXT4_MAP_UNWRITTEN | EXT4_MAP_BOUNDARY)
#define EXT4_GET_BLOCKS_CREATE 0x0001
#define EXT4_GET_BLOCKS_UNWRIT_EXT 0x0002
#define EXT4_GET_BLOCKS_DELALLOC 0x0004
#define EXT4_GET_BLOCKS_NO_NORMALIZE 0x0040
#define EXT4_GET_BLOCKS_CACHED_NOWAIT 0x0800

// Mount options (s_mount_opt, s_mount_opt2).
#define EXT4_MOUNT_NO_MBCACHE 0x00001
#define EXT4_MOUNT_DIOREAD_NOLOCK 0x00400000
#define EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS 0x04000000
#define EXT4_MOUNT_GRPID 0x00004
#define EXT4_MOUNT_DEBUG 0x00008
#define EXT4_MOUNT_ERRORS_CONT 0x00010
#define EXT4_MOUNT_ERRORS_RO 0x00020
#define EXT4_MOUNT_ERRORS_PANIC 0x00040
#define EXT4_MOUNT_ERRORS_MASK 0x00070
#define EXT4_MOUNT_MINIX_DF 0x00080
#define EXT4_MOUNT_NOLOAD 0x00100
#define EXT4_MOUNT_DATA_FLAGS 0x00C00
#define EXT4_MOUNT_JOURNAL_DATA 0x00400
#define EXT4_MOUNT_ORDERED_DATA 0x00800
#define EXT4_MOUNT_WRITEBACK_DATA 0x00C00
#define EXT4_MOUNT_UPDATE_JOURNAL 0x01000
#define EXT4_MOUNT_NO_UID32 0x02000
#define EXT4_MOUNT_XATTR_USER 0x04000
#define EXT4_MOUNT_POSIX_ACL 0x08000
#define EXT4_MOUNT_NO_AUTO_DA_ALLOC 0x10000
#define EXT4_MOUNT_BARRIER 0x20000
#define EXT4_MOUNT_QUOTA 0x40000
#define EXT4_MOUNT_JOURNAL_CHECKSUM 0x800000
#define EXT4_MOUNT_JOURNAL_ASYNC_COMMIT 0x1000000
#define EXT4_MOUNT_WARN_ON_ERROR 0x2000000
#define EXT4_MOUNT_DELALLOC 0x8000000
#define EXT4_MOUNT_DATA_ERR_ABORT 0x10000000
#define EXT4_MOUNT_BLOCK_VALIDITY 0x20000000
#define EXT4_MOUNT_DISCARD 0x40000000
#define EXT4_MOUNT_INIT_INODE_TABLE 0x80000000
#define EXT4_MOUNT2_EXPLICIT_DELALLOC 0x00000001
#define EXT4_MOUNT2_STD_GROUP_SIZE 0x00000002
#define EXT4_MOUNT2_HURD_COMPAT 0x00000004
#define EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM 0x00000008
#define EXT4_MOUNT2_JOURNAL_FAST_COMMIT 0x00000010
#define EXT4_MOUNT2_MB_OPTIMIZE_SCAN 0x00000080
#define EXT4_MOUNT2_ABORT 0x00000100

// What the volume knows of one group beyond its descriptor: the allocator's
// summary of its free space. bb_counters[k] counts free chunks of order k;
// blocks are at most 4 KiB (a page), so 12 + 2 orders suffice.
#define EXT4_MB_MAX_ORDERS (12 + 2)
struct ext4_group_info {
    unsigned long bb_state;
    struct rb_root bb_free_root;     // extents freed by transactions not yet committed
    ext4_grpblk_t bb_first_free;     // hint: lowest free cluster
    ext4_grpblk_t bb_free;           // free clusters
    ext4_grpblk_t bb_fragments;      // maximal free runs
    int bb_avg_fragment_size_order;  // list the group is on, -1 for none
    ext4_grpblk_t bb_largest_free_order;
    ext4_group_t bb_group;
    struct list_head bb_prealloc_list;
    struct rw_semaphore alloc_sem;
    struct list_head bb_avg_fragment_size_node;
    struct list_head bb_largest_free_order_node;
    ext4_grpblk_t bb_counters[EXT4_MB_MAX_ORDERS];
};
#define EXT4_GROUP_INFO_NEED_INIT_BIT 0
#define EXT4_GROUP_INFO_WAS_TRIMMED_BIT 1
#define EXT4_GROUP_INFO_BBITMAP_READ_BIT 4
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT 2
#define EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT 3
#define EXT4_GROUP_INFO_BBITMAP_CORRUPT (1 << EXT4_GROUP_INFO_BBITMAP_CORRUPT_BIT)
#define EXT4_GROUP_INFO_IBITMAP_CORRUPT (1 << EXT4_GROUP_INFO_IBITMAP_CORRUPT_BIT)

struct ext4_es_stats {
    unsigned long es_stats_shrunk;
    struct percpu_counter es_stats_cache_hits;
    struct percpu_counter es_stats_cache_misses;
    u64 es_stats_scan_time;
    u64 es_stats_max_scan_time;
    struct percpu_counter es_stats_all_cnt;
    struct percpu_counter es_stats_shk_cnt;
};

// Volume in memory.
struct ext4_system_blocks;
struct ext4_sb_info {
    unsigned long s_desc_size;
    unsigned long s_inodes_per_block;
    unsigned long s_blocks_per_group;
    unsigned long s_clusters_per_group;
    unsigned long s_inodes_per_group;
    unsigned long s_itb_per_group;
    unsigned long s_gdb_count;
    unsigned long s_desc_per_block;
    ext4_group_t s_groups_count;
    ext4_group_t s_blockfile_groups;
    unsigned long s_overhead;
    unsigned int s_cluster_ratio;
    unsigned int s_cluster_bits;
    loff_t s_bitmap_maxbytes;
    struct buffer_head *s_sbh;
    struct ext4_super_block *s_es;
    struct buffer_head **s_group_desc;
    unsigned int s_mount_opt;
    unsigned int s_mount_opt2;
    unsigned long s_mount_flags;
    unsigned int s_def_mount_opt;
    unsigned int s_def_mount_opt2;
    ext4_fsblk_t s_sb_block;
    atomic64_t s_resv_clusters;
    kuid_t s_resuid;
    kgid_t s_resgid;
    unsigned short s_mount_state;
    unsigned short s_pad;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_inode_size;
    int s_first_ino;
    unsigned int s_inode_readahead_blks;
    unsigned int s_inode_goal;
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;
    struct percpu_counter s_freeclusters_counter;
    struct percpu_counter s_freeinodes_counter;
    struct percpu_counter s_dirs_counter;
    struct percpu_counter s_dirtyclusters_counter;
    struct proc_dir_entry *s_proc;
    struct super_block *s_sb;
    journal_t *s_journal;
    unsigned long s_ext4_flags;
    unsigned long s_commit_interval;
    u32 s_max_batch_time;
    u32 s_min_batch_time;
    unsigned int s_want_extra_isize;
    struct ext4_system_blocks *s_system_blks;
    unsigned long s_stripe;
    u64 s_kbytes_written;
    unsigned int s_extent_max_zeroout_kb;
    unsigned int s_log_groups_per_flex;
    struct flex_groups **s_flex_groups;
    ext4_group_t s_flex_groups_allocated;
    unsigned int s_li_wait_mult;
    unsigned int s_max_dir_size_kb;
    struct crypto_shash *s_chksum_driver;
    u32 s_csum_seed;
    struct ratelimit_state s_err_ratelimit_state;
    struct ratelimit_state s_warning_ratelimit_state;
    struct ratelimit_state s_msg_ratelimit_state;
    atomic_t s_warning_count;
    atomic_t s_msg_count;
    spinlock_t s_error_lock;
    int s_add_error_count;
    int s_first_error_code;
    u32 s_first_error_line;
    u32 s_first_error_ino;
    u64 s_first_error_block;
    const char *s_first_error_func;
    time64_t s_first_error_time;
    int s_last_error_code;
    u32 s_last_error_line;
    u32 s_last_error_ino;
    u64 s_last_error_block;
    const char *s_last_error_func;
    time64_t s_last_error_time;
    // Extent-status entries the shrinker may drop: the inodes that hold
    // some, in scan order, and the statistics of its work.
    struct shrinker s_es_shrinker;
    struct list_head s_es_list;
    long s_es_nr_inode;
    spinlock_t s_es_lock;
    struct ext4_es_stats s_es_stats;
    struct timer_list s_err_report;     // the daily error report
    struct work_struct s_sb_upd_work;    // superblock write after an error
    struct ext4_group_info *s_group_info; // per-group state, one per group
    bool s_csum_warned; // metadata_csum without a driver was reported
    struct blockgroup_lock *s_blockgroup_lock;
    atomic_t s_lock_busy; // contention seen on the group locks
    // Journalling (ext4_jbd2.cpp): s_md_lock guards the commit-callback
    // entries on a transaction's private list; s_bdev_wb_err is the
    // device's metadata write-back error sequence last reported; the
    // buffer triggers by journal trigger type.
    spinlock_t s_md_lock;
    errseq_t s_bdev_wb_err;
    spinlock_t s_bdev_wb_lock;
    struct ext4_journal_trigger *s_journal_triggers;
    // Multiblock allocator: the buddy layout by order (bits and byte
    // offset of each layer), the optimised-scan lists, statistics.
    unsigned int s_mb_maxs[EXT4_MB_MAX_ORDERS];
    unsigned short s_mb_offsets[EXT4_MB_MAX_ORDERS];
    struct list_head *s_mb_largest_free_orders;
    rwlock_t *s_mb_largest_free_orders_locks;
    struct list_head *s_mb_avg_fragment_size;
    rwlock_t *s_mb_avg_fragment_size_locks;
    atomic_t s_mb_buddies_generated;
    atomic64_t s_mb_generation_time;
    unsigned int s_mb_free_pending;       // clusters freed, waiting for their commit
    struct percpu_counter s_sra_exceeded_retry_limit;
    atomic_t s_retry_alloc_pending;
    struct inode *s_buddy_cache;
    unsigned int s_mb_max_to_scan;
    unsigned int s_mb_min_to_scan;
    unsigned int s_mb_stats;
    unsigned int s_mb_stream_request;
    unsigned int s_mb_order2_reqs;
    unsigned int s_mb_group_prealloc;
    unsigned int s_mb_max_linear_groups;
    unsigned int s_mb_best_avail_max_trim_order;
    unsigned int s_mb_prefetch;
    unsigned int s_mb_prefetch_limit;
    atomic_t s_bal_reqs, s_bal_success, s_bal_allocated, s_bal_ex_scanned, s_bal_groups_scanned;
    atomic_t s_bal_goals, s_bal_len_goals, s_bal_breaks, s_bal_2orders;
    atomic_t s_bal_cX_ex_scanned[5];
    atomic_t s_bal_p2_aligned_bad_suggestions, s_bal_goal_fast_bad_suggestions, s_bal_best_avail_bad_suggestions;
    atomic64_t s_bal_cX_groups_considered[5], s_bal_cX_hits[5], s_bal_cX_failed[5];
    atomic_t s_mb_lost_chunks, s_mb_preallocated, s_mb_discarded;
    ext4_grpblk_t s_last_trim_minblks; // minimum length of the last completed FITRIM
    ext4_group_t s_mb_last_group; // where stream allocations continue
    ext4_grpblk_t s_mb_last_start;
};
#define EXT4_MF_MNTDIR_SAMPLED 0
#define EXT4_MF_FC_INELIGIBLE 1
#define EXT4_FLAGS_RESIZING 0
#define EXT4_FLAGS_SHUTDOWN 1

static inline struct ext4_sb_info *EXT4_SB(const struct super_block *sb)
{
    return (struct ext4_sb_info *)sb->s_fs_info;
}

// Extent-status cache: one tree of extents per inode.
struct extent_status {
    struct rb_node rb_node;
    ext4_lblk_t es_lblk;
    ext4_lblk_t es_len;
    ext4_fsblk_t es_pblk; // physical block, status in the top bits
};
struct ext4_es_tree {
    struct rb_root root;
    struct extent_status *cache_es; // last found
};

// Inode in memory.
struct ext4_inode_info {
    __le32 i_data[15];
    u32 i_dtime;
    ext4_fsblk_t i_file_acl;
    ext4_group_t i_block_group;
    ext4_lblk_t i_dir_start_lookup;
    unsigned long i_state_flags;
    unsigned long i_flags;
    struct rw_semaphore xattr_sem;
    struct list_head i_orphan;
    loff_t i_disksize;
    struct rw_semaphore i_data_sem;
    struct inode vfs_inode;
    struct jbd2_inode *jinode;
    spinlock_t i_raw_lock;
    struct timespec64 i_crtime;
    struct ext4_es_tree i_es_tree;
    rwlock_t i_es_lock;
    struct list_head i_es_list;
    unsigned int i_es_all_nr;
    unsigned int i_es_shk_nr;
    ext4_lblk_t i_es_shrink_lblk;
    ext4_group_t i_last_alloc_group;
    unsigned int i_reserved_data_blocks;
    u16 i_extra_isize;
    u16 i_inline_off;
    u16 i_inline_size;
    u32 i_sync_tid;
    u32 i_datasync_tid;
    u32 i_csum_seed;
    kprojid_t i_projid;
    // Block preallocations of the file, by logical start.
    struct rb_root i_prealloc_node;
    rwlock_t i_prealloc_lock;
    atomic_t i_prealloc_active;
};

static inline struct ext4_inode_info *EXT4_I(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), struct ext4_inode_info, vfs_inode);
}

// Geometry.
#define EXT4_BLOCK_SIZE(s) ((s)->s_blocksize)
#define EXT4_BLOCK_SIZE_BITS(s) ((s)->s_blocksize_bits)
#define EXT4_ADDR_PER_BLOCK(s) (EXT4_BLOCK_SIZE(s) / sizeof(u32))
#define EXT4_CLUSTER_SIZE(s) (EXT4_BLOCK_SIZE(s) << EXT4_SB(s)->s_cluster_bits)
#define EXT4_INODE_SIZE(s) (EXT4_SB(s)->s_inode_size)
#define EXT4_FIRST_INO(s) (EXT4_SB(s)->s_first_ino)
#define EXT4_BLOCKS_PER_GROUP(s) (EXT4_SB(s)->s_blocks_per_group)
#define EXT4_CLUSTERS_PER_GROUP(s) (EXT4_SB(s)->s_clusters_per_group)
#define EXT4_DESC_SIZE(s) (EXT4_SB(s)->s_desc_size)
#define EXT4_DESC_PER_BLOCK(s) (EXT4_SB(s)->s_desc_per_block)
#define EXT4_INODES_PER_GROUP(s) (EXT4_SB(s)->s_inodes_per_group)
#define EXT4_DESC_PER_BLOCK_BITS(s) (EXT4_SB(s)->s_desc_per_block_bits)
#define EXT4_B2C(sbi, blk) ((blk) >> (sbi)->s_cluster_bits)
#define EXT4_C2B(sbi, cluster) ((cluster) << (sbi)->s_cluster_bits)
#define EXT4_NUM_B2C(sbi, blks) (((blks) + (sbi)->s_cluster_ratio - 1) >> (sbi)->s_cluster_bits)

// Feature helpers: ext4_has_feature_NAME, ext4_set_feature_NAME, ext4_clear_feature_NAME.
void ext4_update_dynamic_rev(struct super_block *sb);
#define EXT4_FEATURE_HELPERS(name, word, bit)                                                   \
    static inline bool ext4_has_feature_##name(const struct super_block *sb)                   \
    {                                                                                          \
        return (EXT4_SB(sb)->s_es->s_feature_##word & cpu_to_le32(bit)) != 0;                  \
    }                                                                                          \
    static inline void ext4_set_feature_##name(struct super_block *sb)                         \
    {                                                                                          \
        ext4_update_dynamic_rev(sb);                                                           \
        EXT4_SB(sb)->s_es->s_feature_##word |= cpu_to_le32(bit);                               \
    }                                                                                          \
    static inline void ext4_clear_feature_##name(struct super_block *sb)                       \
    {                                                                                          \
        EXT4_SB(sb)->s_es->s_feature_##word &= ~cpu_to_le32(bit);                              \
    }
EXT4_FEATURE_HELPERS(journal, compat, EXT4_FEATURE_COMPAT_HAS_JOURNAL)
EXT4_FEATURE_HELPERS(xattr, compat, EXT4_FEATURE_COMPAT_EXT_ATTR)
EXT4_FEATURE_HELPERS(resize_inode, compat, EXT4_FEATURE_COMPAT_RESIZE_INODE)
EXT4_FEATURE_HELPERS(dir_index, compat, EXT4_FEATURE_COMPAT_DIR_INDEX)
EXT4_FEATURE_HELPERS(sparse_super2, compat, EXT4_FEATURE_COMPAT_SPARSE_SUPER2)
EXT4_FEATURE_HELPERS(fast_commit, compat, EXT4_FEATURE_COMPAT_FAST_COMMIT)
EXT4_FEATURE_HELPERS(stable_inodes, compat, EXT4_FEATURE_COMPAT_STABLE_INODES)
EXT4_FEATURE_HELPERS(orphan_file, compat, EXT4_FEATURE_COMPAT_ORPHAN_FILE)
EXT4_FEATURE_HELPERS(sparse_super, ro_compat, EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER)
EXT4_FEATURE_HELPERS(large_file, ro_compat, EXT4_FEATURE_RO_COMPAT_LARGE_FILE)
EXT4_FEATURE_HELPERS(huge_file, ro_compat, EXT4_FEATURE_RO_COMPAT_HUGE_FILE)
EXT4_FEATURE_HELPERS(gdt_csum, ro_compat, EXT4_FEATURE_RO_COMPAT_GDT_CSUM)
EXT4_FEATURE_HELPERS(dir_nlink, ro_compat, EXT4_FEATURE_RO_COMPAT_DIR_NLINK)
EXT4_FEATURE_HELPERS(extra_isize, ro_compat, EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE)
EXT4_FEATURE_HELPERS(quota, ro_compat, EXT4_FEATURE_RO_COMPAT_QUOTA)
EXT4_FEATURE_HELPERS(bigalloc, ro_compat, EXT4_FEATURE_RO_COMPAT_BIGALLOC)
EXT4_FEATURE_HELPERS(metadata_csum, ro_compat, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM)
EXT4_FEATURE_HELPERS(readonly, ro_compat, EXT4_FEATURE_RO_COMPAT_READONLY)
EXT4_FEATURE_HELPERS(project, ro_compat, EXT4_FEATURE_RO_COMPAT_PROJECT)
EXT4_FEATURE_HELPERS(verity, ro_compat, EXT4_FEATURE_RO_COMPAT_VERITY)
EXT4_FEATURE_HELPERS(orphan_present, ro_compat, EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT)
EXT4_FEATURE_HELPERS(filetype, incompat, EXT4_FEATURE_INCOMPAT_FILETYPE)
EXT4_FEATURE_HELPERS(journal_needs_recovery, incompat, EXT4_FEATURE_INCOMPAT_RECOVER)
EXT4_FEATURE_HELPERS(journal_dev, incompat, EXT4_FEATURE_INCOMPAT_JOURNAL_DEV)
EXT4_FEATURE_HELPERS(meta_bg, incompat, EXT4_FEATURE_INCOMPAT_META_BG)
EXT4_FEATURE_HELPERS(extents, incompat, EXT4_FEATURE_INCOMPAT_EXTENTS)
EXT4_FEATURE_HELPERS(64bit, incompat, EXT4_FEATURE_INCOMPAT_64BIT)
EXT4_FEATURE_HELPERS(mmp, incompat, EXT4_FEATURE_INCOMPAT_MMP)
EXT4_FEATURE_HELPERS(flex_bg, incompat, EXT4_FEATURE_INCOMPAT_FLEX_BG)
EXT4_FEATURE_HELPERS(ea_inode, incompat, EXT4_FEATURE_INCOMPAT_EA_INODE)
EXT4_FEATURE_HELPERS(csum_seed, incompat, EXT4_FEATURE_INCOMPAT_CSUM_SEED)
EXT4_FEATURE_HELPERS(largedir, incompat, EXT4_FEATURE_INCOMPAT_LARGEDIR)
EXT4_FEATURE_HELPERS(inline_data, incompat, EXT4_FEATURE_INCOMPAT_INLINE_DATA)
EXT4_FEATURE_HELPERS(encrypt, incompat, EXT4_FEATURE_INCOMPAT_ENCRYPT)
EXT4_FEATURE_HELPERS(casefold, incompat, EXT4_FEATURE_INCOMPAT_CASEFOLD)
#undef EXT4_FEATURE_HELPERS

// Metadata checksums are in force only with the driver loaded.
bool ext4_has_metadata_csum(struct super_block *sb);
static inline bool ext4_has_group_desc_csum(struct super_block *sb)
{
    return ext4_has_feature_gdt_csum(sb) || ext4_has_metadata_csum(sb);
}

static inline bool test_opt(const struct super_block *sb, unsigned int opt) { return EXT4_SB(sb)->s_mount_opt & opt; }
static inline bool test_opt2(const struct super_block *sb, unsigned int opt) { return EXT4_SB(sb)->s_mount_opt2 & opt; }

static inline ext4_fsblk_t ext4_blocks_count(const struct ext4_super_block *es)
{
    return le32_to_cpu(es->s_blocks_count_lo) | ((ext4_fsblk_t)le32_to_cpu(es->s_blocks_count_hi) << 32);
}
static inline ext4_fsblk_t ext4_r_blocks_count(const struct ext4_super_block *es)
{
    return le32_to_cpu(es->s_r_blocks_count_lo) | ((ext4_fsblk_t)le32_to_cpu(es->s_r_blocks_count_hi) << 32);
}
static inline ext4_fsblk_t ext4_free_blocks_count(const struct ext4_super_block *es)
{
    return le32_to_cpu(es->s_free_blocks_count_lo) | ((ext4_fsblk_t)le32_to_cpu(es->s_free_blocks_count_hi) << 32);
}

// Inode flags and state.
static inline bool ext4_test_inode_flag(const struct inode *inode, int bit) { return test_bit(bit, &EXT4_I(inode)->i_flags); }
static inline void ext4_set_inode_flag(struct inode *inode, int bit) { set_bit(bit, &EXT4_I(inode)->i_flags); }
static inline void ext4_clear_inode_flag(struct inode *inode, int bit) { clear_bit(bit, &EXT4_I(inode)->i_flags); }
static inline bool ext4_test_inode_state(const struct inode *inode, int bit) { return test_bit(bit, &EXT4_I(inode)->i_state_flags); }
static inline void ext4_set_inode_state(struct inode *inode, int bit) { set_bit(bit, &EXT4_I(inode)->i_state_flags); }
static inline void ext4_clear_inode_state(struct inode *inode, int bit) { clear_bit(bit, &EXT4_I(inode)->i_state_flags); }
static inline bool ext4_has_inline_data(const struct inode *inode)
{
    return ext4_test_inode_flag(inode, EXT4_INODE_INLINE_DATA) && EXT4_I(inode)->i_inline_off;
}
static inline struct ext4_inode *ext4_raw_inode(struct ext4_iloc *iloc)
{
    return (struct ext4_inode *)((char *)iloc->bh->b_data + iloc->offset);
}

// Checksums (super_csum.cpp).
u32 ext4_chksum(struct ext4_sb_info *sbi, u32 crc, const void *address, unsigned int length);
u32 ext4_superblock_csum(struct super_block *sb, struct ext4_super_block *es);
bool ext4_superblock_csum_verify(struct super_block *sb, struct ext4_super_block *es);
void ext4_superblock_csum_set(struct super_block *sb);
u16 ext4_group_desc_csum(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp);
bool ext4_group_desc_csum_verify(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp);
void ext4_group_desc_csum_set(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp);
int ext4_init_metadata_csum(struct super_block *sb, struct ext4_super_block *es);
bool ext4_inode_csum_verify(struct inode *inode, struct ext4_inode *raw, struct ext4_inode_info *ei);
void ext4_inode_csum_set(struct inode *inode, struct ext4_inode *raw, struct ext4_inode_info *ei);

// Feature checks (super_features.cpp).
int ext4_feature_set_ok(struct super_block *sb, int readonly);
int ext4_check_feature_compatibility(struct super_block *sb, struct ext4_super_block *es, int silent);

// Group descriptor accessors (super_csum.cpp).
ext4_fsblk_t ext4_block_bitmap(struct super_block *sb, struct ext4_group_desc *bg);
ext4_fsblk_t ext4_inode_bitmap(struct super_block *sb, struct ext4_group_desc *bg);
ext4_fsblk_t ext4_inode_table(struct super_block *sb, struct ext4_group_desc *bg);
u32 ext4_free_group_clusters(struct super_block *sb, struct ext4_group_desc *bg);
u32 ext4_free_inodes_count(struct super_block *sb, struct ext4_group_desc *bg);
u32 ext4_used_dirs_count(struct super_block *sb, struct ext4_group_desc *bg);
u32 ext4_itable_unused_count(struct super_block *sb, struct ext4_group_desc *bg);
void ext4_block_bitmap_set(struct super_block *sb, struct ext4_group_desc *bg, ext4_fsblk_t blk);
void ext4_inode_bitmap_set(struct super_block *sb, struct ext4_group_desc *bg, ext4_fsblk_t blk);
void ext4_inode_table_set(struct super_block *sb, struct ext4_group_desc *bg, ext4_fsblk_t blk);
void ext4_free_group_clusters_set(struct super_block *sb, struct ext4_group_desc *bg, u32 count);
void ext4_free_inodes_set(struct super_block *sb, struct ext4_group_desc *bg, u32 count);
void ext4_used_dirs_set(struct super_block *sb, struct ext4_group_desc *bg, u32 count);
void ext4_itable_unused_set(struct super_block *sb, struct ext4_group_desc *bg, u32 count);

// Groups (balloc.cpp).
struct ext4_group_desc *ext4_get_group_desc(struct super_block *sb, ext4_group_t block_group, struct buffer_head **bh);
void ext4_get_group_no_and_offset(struct super_block *sb, ext4_fsblk_t blocknr, ext4_group_t *blockgrpp, ext4_grpblk_t *offsetp);
ext4_group_t ext4_get_group_number(struct super_block *sb, ext4_fsblk_t block);
ext4_fsblk_t ext4_group_first_block_no(struct super_block *sb, ext4_group_t group_no);
bool ext4_block_in_group(struct super_block *sb, ext4_fsblk_t block, ext4_group_t block_group);
unsigned num_clusters_in_group(struct super_block *sb, ext4_group_t block_group);
int ext4_bg_has_super(struct super_block *sb, ext4_group_t group);
unsigned long ext4_bg_num_gdb(struct super_block *sb, ext4_group_t group);
unsigned int ext4_num_base_meta_blocks(struct super_block *sb, ext4_group_t block_group);
unsigned int ext4_num_base_meta_clusters(struct super_block *sb, ext4_group_t block_group);
unsigned ext4_num_overhead_clusters(struct super_block *sb, ext4_group_t block_group, struct ext4_group_desc *gdp);
unsigned ext4_free_clusters_after_init(struct super_block *sb, ext4_group_t block_group, struct ext4_group_desc *gdp);
ext4_fsblk_t ext4_count_free_clusters(struct super_block *sb);
unsigned long ext4_count_free_inodes(struct super_block *sb);
unsigned long ext4_count_dirs(struct super_block *sb);
int ext4_check_descriptors(struct super_block *sb, ext4_fsblk_t sb_block, ext4_group_t *first_not_zeroed);
static inline ext4_group_t ext4_flex_group(struct ext4_sb_info *sbi, ext4_group_t block_group)
{
    return block_group >> sbi->s_log_groups_per_flex;
}
int ext4_alloc_flex_bg_array(struct super_block *sb, ext4_group_t ngroup);
int ext4_fill_flex_info(struct super_block *sb);
void ext4_flex_groups_free(struct ext4_sb_info *sbi);
ext4_fsblk_t ext4_inode_to_goal_block(struct inode *inode);
void ext4_lock_group(struct super_block *sb, ext4_group_t group);
void ext4_unlock_group(struct super_block *sb, ext4_group_t group);

// System zone (block_validity.cpp).
int ext4_setup_system_zone(struct super_block *sb);
void ext4_release_system_zone(struct super_block *sb);
int ext4_sb_block_valid(struct super_block *sb, struct inode *inode, ext4_fsblk_t start_blk, unsigned int count);
int ext4_inode_block_valid(struct inode *inode, ext4_fsblk_t start_blk, unsigned int count);
int ext4_check_blockref(const char *function, unsigned int line, struct inode *inode, __le32 *p, unsigned int max);

// Errors and messages (super_error.cpp).
__printf(7, 8) void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
                                 u64 block, const char *fmt, ...);
__printf(6, 7) void __ext4_error_inode(struct inode *inode, const char *function, unsigned int line, ext4_fsblk_t block,
                                       int error, const char *fmt, ...);
__printf(4, 5) void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...);
__printf(3, 4) void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...);
void __ext4_std_error(struct super_block *sb, const char *function, unsigned int line, int errnum);
__printf(4, 5) void __ext4_warning_inode(const struct inode *inode, const char *function, unsigned int line,
                                         const char *fmt, ...);
__printf(5, 6) void __ext4_error_file(struct file *file, const char *function, unsigned int line, ext4_fsblk_t block,
                                      const char *fmt, ...);
__printf(7, 8) void __ext4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb,
                                            ext4_group_t grp, unsigned long ino, ext4_fsblk_t block,
                                            const char *fmt, ...);
const char *ext4_decode_error(struct super_block *sb, int errnum, char nbuf[16]);
void ext4_mark_group_bitmap_corrupted(struct super_block *sb, ext4_group_t group, unsigned int flags);
void print_daily_error_info(struct timer_list *t);
void update_super_work(struct work_struct *work);
int ext4_group_info_init(struct super_block *sb);
void ext4_group_info_free(struct ext4_sb_info *sbi);
static inline struct ext4_group_info *ext4_get_group_info(struct super_block *sb, ext4_group_t group)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    return (sbi->s_group_info && group < sbi->s_groups_count) ? &sbi->s_group_info[group] : nullptr;
}
#define ext4_warning_inode(inode, fmt, ...) __ext4_warning_inode((inode), __func__, __LINE__, (fmt), ##__VA_ARGS__)
#define ext4_error_file(file, func, line, block, fmt, ...) \
    __ext4_error_file((file), (func), (line), (block), (fmt), ##__VA_ARGS__)
#define ext4_grp_locked_error(sb, grp, ino, block, fmt, ...) \
    __ext4_grp_locked_error(__func__, __LINE__, (sb), (grp), (ino), (block), (fmt), ##__VA_ARGS__)
#define ext4_error(sb, fmt, ...) __ext4_error((sb), __func__, __LINE__, false, 0, 0, (fmt), ##__VA_ARGS__)
#define ext4_error_err(sb, err, fmt, ...) __ext4_error((sb), __func__, __LINE__, false, (err), 0, (fmt), ##__VA_ARGS__)
#define ext4_error_inode(inode, func, line, block, fmt, ...) \
    __ext4_error_inode((inode), (func), (line), (block), 0, (fmt), ##__VA_ARGS__)
#define ext4_error_inode_err(inode, func, line, block, err, fmt, ...) \
    __ext4_error_inode((inode), (func), (line), (block), (err), (fmt), ##__VA_ARGS__)
#define EXT4_ERROR_INODE(inode, fmt, ...) ext4_error_inode((inode), __func__, __LINE__, 0, (fmt), ##__VA_ARGS__)
#define EXT4_ERROR_INODE_ERR(inode, err, fmt, ...) \
    __ext4_error_inode((inode), __func__, __LINE__, 0, (err), (fmt), ##__VA_ARGS__)
#define ext4_warning(sb, fmt, ...) __ext4_warning((sb), __func__, __LINE__, (fmt), ##__VA_ARGS__)
#define ext4_msg(sb, level, fmt, ...) __ext4_msg((sb), (level), (fmt), ##__VA_ARGS__)
#define ext4_std_error(sb, errno) __ext4_std_error((sb), __func__, __LINE__, (errno))
int ext4_errno_to_code(int errnum);

// Super block (super.cpp).
struct buffer_head *ext4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags);
int ext4_read_bh(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io);
int ext4_calculate_overhead(struct super_block *sb);
int ext4_statfs(struct dentry *dentry, struct kstatfs *buf);
extern struct file_system_type ext4_fs_type;
extern struct file_system_type ext2_fs_type;
extern struct file_system_type ext3_fs_type;

// Inodes (inode.cpp).
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, ext4_iget_flags flags, const char *function,
                          unsigned int line);
#define ext4_iget(sb, ino, flags) __ext4_iget((sb), (ino), (flags), __func__, __LINE__)
int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc);
int __ext4_get_inode_loc_noinmem(struct inode *inode, struct ext4_iloc *iloc);
void ext4_set_inode_flags(struct inode *inode, bool init);
int ext4_inode_is_fast_symlink(struct inode *inode);
int ext4_get_projid(struct inode *inode, kprojid_t *projid);
int ext4_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);
#define EXT4_MAX_LOGICAL_BLOCK 0xFFFFFFFEu
struct iomap;
struct iomap_ops;
extern const struct iomap_ops ext4_iomap_ops;
extern const struct iomap_ops ext4_iomap_report_ops;
// Direct-I/O alignment in bytes: 0 when only buffered I/O works, 1 for
// the device's own rules.
unsigned int ext4_dio_alignment(struct inode *inode);
int ext4_inline_data_iomap(struct inode *inode, struct iomap *iomap);
int ext4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
struct buffer_head *ext4_getblk(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags);
struct buffer_head *ext4_bread(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags);
int ext4_bread_batch(struct inode *inode, ext4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs);
void ext4_evict_inode(struct inode *inode);
int ext4_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                 unsigned int query_flags);
void ext4_set_aops(struct inode *inode);
struct inode *ext4_alloc_inode(struct super_block *sb);
void ext4_free_in_core_inode(struct inode *inode);

// Read path (readpage.cpp).
int ext4_mpage_readpages(struct inode *inode, struct readahead_control *rac, struct folio *folio);
int ext4_read_folio(struct file *file, struct folio *folio);
void ext4_readahead(struct readahead_control *rac);

// Extents (extents.cpp).
struct ext4_ext_path *ext4_find_extent(struct inode *inode, ext4_lblk_t block, struct ext4_ext_path **orig_path, int flags);
void ext4_free_ext_path(struct ext4_ext_path *path);
void ext4_ext_drop_refs(struct ext4_ext_path *path);
int __ext4_ext_check(const char *function, unsigned int line, struct inode *inode, struct ext4_extent_header *eh,
                     int depth, ext4_fsblk_t pblk, ext4_lblk_t lblk);
int ext4_ext_check_inode(struct inode *inode);
int ext4_ext_precache(struct inode *inode);
int ext4_ext_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);
ext4_lblk_t ext4_ext_next_allocated_block(struct ext4_ext_path *path);
int ext4_ext_search_left(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t *logical, ext4_fsblk_t *phys);
int ext4_ext_search_right(struct inode *inode, struct ext4_ext_path *path, ext4_lblk_t *logical, ext4_fsblk_t *phys,
                          struct ext4_extent *ret_ex);
static inline struct ext4_extent_header *ext_inode_hdr(struct inode *inode)
{
    return (struct ext4_extent_header *)EXT4_I(inode)->i_data;
}
static inline struct ext4_extent_header *ext_block_hdr(struct buffer_head *bh)
{
    return (struct ext4_extent_header *)bh->b_data;
}
static inline unsigned short ext_depth(struct inode *inode) { return le16_to_cpu(ext_inode_hdr(inode)->eh_depth); }
static inline ext4_fsblk_t ext4_ext_pblock(const struct ext4_extent *ex)
{
    return le32_to_cpu(ex->ee_start_lo) | ((ext4_fsblk_t)le16_to_cpu(ex->ee_start_hi) << 32);
}
static inline ext4_fsblk_t ext4_idx_pblock(const struct ext4_extent_idx *ix)
{
    return le32_to_cpu(ix->ei_leaf_lo) | ((ext4_fsblk_t)le16_to_cpu(ix->ei_leaf_hi) << 32);
}
static inline bool ext4_ext_is_unwritten(const struct ext4_extent *ext)
{
    return le16_to_cpu(ext->ee_len) > EXT4_EXT_INIT_LEN_MAX;
}
static inline unsigned ext4_ext_get_actual_len(const struct ext4_extent *ext)
{
    unsigned len = le16_to_cpu(ext->ee_len);
    return len <= EXT4_EXT_INIT_LEN_MAX ? len : len - EXT4_EXT_INIT_LEN_MAX;
}
#define EXT_FIRST_EXTENT(hdr) ((struct ext4_extent *)(((char *)(hdr)) + sizeof(struct ext4_extent_header)))
#define EXT_FIRST_INDEX(hdr) ((struct ext4_extent_idx *)(((char *)(hdr)) + sizeof(struct ext4_extent_header)))
#define EXT_LAST_EXTENT(hdr) (EXT_FIRST_EXTENT((hdr)) + le16_to_cpu((hdr)->eh_entries) - 1)
#define EXT_LAST_INDEX(hdr) (EXT_FIRST_INDEX((hdr)) + le16_to_cpu((hdr)->eh_entries) - 1)

// Indirect maps (indirect.cpp).
int ext4_ind_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags);
loff_t ext4_max_bitmap_size(int bits, int has_huge_files);

// Inode counts (ialloc.cpp).
unsigned long ext4_count_free(char *bitmap, unsigned int numchars);

// Bitmaps and free-space admission (bitmap.cpp). A bitmap buffer is the
// group's bitmap only once this bit is set too: a buffer can be up to date
// as a block before its content has been read or built as the bitmap.
#define BH_BITMAP_UPTODATE (BH_Verified + 1)
static inline int bitmap_uptodate(struct buffer_head *bh)
{
    return buffer_uptodate(bh) && test_bit(BH_BITMAP_UPTODATE, &bh->b_state);
}
static inline void set_bitmap_uptodate(struct buffer_head *bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }
// Allocation-request flags that reach the admission check.
#define EXT4_MB_DELALLOC_RESERVED 0x0400
#define EXT4_MB_USE_ROOT_BLOCKS 0x1000
#define EXT4_MB_USE_RESERVED 0x2000
int ext4_block_bitmap_csum_verify(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh);
void ext4_block_bitmap_csum_set(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh);
int ext4_inode_bitmap_csum_verify(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh,
                                  int sz);
void ext4_inode_bitmap_csum_set(struct super_block *sb, struct ext4_group_desc *gdp, struct buffer_head *bh, int sz);
void ext4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap);
void ext4_end_bitmap_read(struct buffer_head *bh, int uptodate);
struct buffer_head *ext4_read_block_bitmap_nowait(struct super_block *sb, ext4_group_t block_group, bool ignore_locked);
int ext4_wait_block_bitmap(struct super_block *sb, ext4_group_t block_group, struct buffer_head *bh);
struct buffer_head *ext4_read_block_bitmap(struct super_block *sb, ext4_group_t block_group);
struct buffer_head *ext4_read_inode_bitmap(struct super_block *sb, ext4_group_t block_group);
int ext4_has_free_clusters(struct ext4_sb_info *sbi, s64 nclusters, unsigned int flags);
int ext4_claim_free_clusters(struct ext4_sb_info *sbi, s64 nclusters, unsigned int flags);
int ext4_should_retry_alloc(struct super_block *sb, int *retries);

// Operation tables.
extern const struct inode_operations ext4_file_inode_operations;
extern const struct file_operations ext4_file_operations;
extern const struct address_space_operations ext4_aops;
extern const struct inode_operations ext4_special_inode_operations;
// Directories, names and links (dir.cpp, namei.cpp, symlink.cpp).
extern const struct inode_operations ext4_dir_inode_operations;
extern const struct file_operations ext4_dir_operations;
extern const struct inode_operations ext4_symlink_inode_operations;
extern const struct inode_operations ext4_fast_symlink_inode_operations;
extern const struct inode_operations ext4_encrypted_symlink_inode_operations;
// Inline data (inline.cpp).
int ext4_find_inline_data_nolock(struct inode *inode);
int ext4_readpage_inline(struct inode *inode, struct folio *folio);
static_assert(offsetof(struct ext4_super_block, s_mmp_block) == 360);
static_assert(offsetof(struct ext4_super_block, s_checksum_seed) == 624);
static_assert(offsetof(struct ext4_inode, i_extra_isize) == 128);

static inline struct buffer_head *sb_getblk_gfp(struct super_block *sb, sector_t block, gfp_t gfp)
{
    return __getblk_gfp(sb->s_bdev, block, sb->s_blocksize, gfp);
}
static inline struct buffer_head *sb_getblk(struct super_block *sb, sector_t block)
{
    return __getblk_gfp(sb->s_bdev, block, sb->s_blocksize, __GFP_MOVABLE);
}
static inline struct buffer_head *sb_find_get_block(struct super_block *sb, sector_t block)
{
    return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}
